ravlin_add_gtest(app_error_test LABELS foundation SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_error_test.cc LIBS ravlin_app)
