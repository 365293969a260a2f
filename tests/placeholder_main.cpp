/*
 * Prints a single notice and exits with 1, signalling failure.
 */
#include <cstdio>
int main() {
    std::puts("orvane: the HTTP agent is not built yet; nothing to serve.");
    return 1;
}
