#include "startup.h"

// Command-line arguments are deliberately not read.
int main() {
    return vornik::run();
}
