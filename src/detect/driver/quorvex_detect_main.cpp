// Placeholder until the detector driver lands.
int main() { return 0; }
