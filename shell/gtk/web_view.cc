/*
 * Builds the one WebKit view and wires its invoke transport, navigation policy and permission
 * handling. An invoke from the page arrives on the content manager's "ravlin" handler, passes
 * through on_invoke to the router kept in the view's ViewState, and comes back as one JSON
 * envelope. post_reply queues that envelope on the main loop, where send_reply gives it to the
 * page. ViewState is attached to the view as object data and freed with it, and the policy handler
 * is given the same pointer directly. Every navigation away from our page is ignored, and some
 * user link clicks are first handed to open_external.
 */
#include "shell/gtk/web_view.h"

#include <atomic>
#include <memory>

#include "common/log.h"
#include "common/log_targets.h"
#include "shell/config.h"
#include "shell/permissions.h"

namespace ravlin::fw {
namespace {

struct ViewState {
    WebViewSetup setup;
};

// One invoke answer on its way back to the main loop; it holds a reference of each.
struct PendingReply {
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::string envelope)
        : reply(reply), context(context), envelope(std::move(envelope)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    // Drops the references taken in on_invoke, whether send_reply ran or the idle source was
    // destroyed without running.
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }

    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string envelope;
};

gboolean send_reply(gpointer data) {
    const auto* pending = static_cast<PendingReply*>(data);
    g_autoptr(JSCValue) value = jsc_value_new_string(pending->context, pending->envelope.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    return G_SOURCE_REMOVE;
}

// Any thread. A reply still queued when the loop ends is released with its source.
void post_reply(WebKitScriptMessageReply* reply, JSCContext* context, std::string envelope) {
    // The idle source owns the heap PendingReply, and its destroy notify deletes it after
    // send_reply runs or when the source is dropped, so each posted reply is unreffed once.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, send_reply,
                    new PendingReply{reply, context, std::move(envelope)},
                    [](gpointer data) { delete static_cast<PendingReply*>(data); });
}

// Owns the page's reply until it is answered; one never answered is released with a refusal.
struct ReplyHandle {
    // Both references come from on_invoke and pass to the one PendingReply this handle posts; the
    // answered flag decides which post that is.
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::atomic<bool> answered{false};
    // Runs when the last copy of the answer function is gone. A request the router dropped without
    // answering still gets a refusal envelope, and the references still reach a PendingReply.
    ~ReplyHandle() {
        if (!answered) post_reply(reply, context, R"({"ok":false,"error":"no answer"})");
    }
};

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                   gpointer data) {
    auto* view = static_cast<WebKitWebView*>(data);
    auto* state = static_cast<ViewState*>(g_object_get_data(G_OBJECT(view), "ravlin-view"));
    auto handle =
        std::make_shared<ReplyHandle>(webkit_script_message_reply_ref(reply),
                                      JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))));
    // Builds the envelope around the router's JSON: answer(true, "42") posts
    // {"ok":true,"value":42}, and answer(false, E) posts {"ok":false,"error":E}. The json argument
    // is pasted in as it is, so it must already be valid JSON.
    ReplyFn answer = [handle](bool ok, const std::string& json) {
        // Only the first call posts. Later calls, and the destructor, see answered already set and
        // do nothing.
        if (handle->answered.exchange(true)) return;
        post_reply(
            handle->reply, handle->context,
            ok ? R"({"ok":true,"value":)" + json + "}" : R"({"ok":false,"error":)" + json + "}");
    };
    const char* uri = webkit_web_view_get_uri(view);
    const PageInfo page{std::string(config::kMainWindow), uri ? uri : ""};
    // A non-string message is refused through the same answer path, so this reply is also answered
    // exactly once.
    if (!jsc_value_is_string(message)) {
        answer(false, refusal_json("invalid invoke message"));
        return TRUE;
    }
    g_autofree char* text = jsc_value_to_string(message);
    state->setup.router->handle(text, page, std::move(answer));
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    // FALSE leaves response decisions to WebKit's default handling; only navigation and new-window
    // decisions reach the cast below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* state = static_cast<ViewState*>(data);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page_uri(target)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // The view never leaves our page: a link opened in a new window (or with Ctrl or Shift)
    // goes to the system browser; every other navigation does nothing.
    const auto modifiers = webkit_navigation_action_get_modifiers(action);
    const LinkClick click{
        .link = webkit_navigation_action_get_navigation_type(action) ==
                WEBKIT_NAVIGATION_TYPE_LINK_CLICKED,
        .new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
        .button = webkit_navigation_action_get_mouse_button(action),
        .ctrl = (modifiers & GDK_CONTROL_MASK) != 0,
        .shift = (modifiers & GDK_SHIFT_MASK) != 0,
        .meta = (modifiers & (GDK_META_MASK | GDK_SUPER_MASK)) != 0,
        .alt = (modifiers & GDK_MOD1_MASK) != 0,
        .url = target,
    };
    // Only actions WebKit marks as user gestures are handed out, so a script-driven navigation
    // never opens the browser, even when the link rules would allow it.
    if (state->setup.open_external && webkit_navigation_action_is_user_gesture(action) &&
        opens_in_system_browser(click)) {
        state->setup.open_external(target);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    const char* uri = webkit_web_view_get_uri(view);
    // Only a user-media request (camera or microphone) is granted, and only while the view's URI
    // is our own page. Every other request, and any request while the view has no URI, is denied.
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) && uri && is_own_page_uri(uri)) {
        webkit_permission_request_allow(request);
    } else {
        webkit_permission_request_deny(request);
    }
    return TRUE;
}

void on_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    log::logger(log::target::kApp)
        .error("The web view's process ended (reason {})", static_cast<int>(reason));
}

}  // namespace

WebKitWebView* create_web_view(WebKitWebContext* context, WebViewSetup setup) {
    g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
    // Injected into the top frame at document start, so it runs before any page script; the null
    // allow and block lists apply it to every URI.
    g_autoptr(WebKitUserScript) script =
        webkit_user_script_new(setup.internals_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ravlin",
                                                                           nullptr);

    g_autoptr(WebKitSettings) settings = webkit_settings_new();
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif

    auto* view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
        settings, "is-controlled-by-automation", setup.automation ? TRUE : FALSE, nullptr));
    // The destroy function frees this when the view is finalized, which keeps the pointer given to
    // decide-policy valid for as long as the view exists.
    auto* state = new ViewState{std::move(setup)};
    g_object_set_data_full(G_OBJECT(view), "ravlin-view", state,
                           [](gpointer p) { delete static_cast<ViewState*>(p); });
    // Connected on the content manager but tied to the view, so the handler is disconnected once
    // the view goes away and on_invoke never gets a freed view.
    g_signal_connect_object(content, "script-message-with-reply-received::ravlin",
                            G_CALLBACK(on_invoke), view, G_CONNECT_DEFAULT);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), state);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_gone), nullptr);
    // Files dropped on the window do nothing.
    gtk_drag_dest_unset(GTK_WIDGET(view));
    return view;
}

}  // namespace ravlin::fw
