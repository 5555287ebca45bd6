namespace ravlin::app {}
