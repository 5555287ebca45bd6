// Keeps the library non-empty until the layer lands.
namespace ravlin::device {}
