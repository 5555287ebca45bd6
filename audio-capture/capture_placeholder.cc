namespace ravlin::capture {}
