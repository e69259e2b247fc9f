// Placeholder translation unit; replaced as the core sources land.
