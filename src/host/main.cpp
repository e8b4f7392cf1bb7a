/*
 * Writes one fixed line to standard output and returns success.
 */
#include <cstdio>

int main() {
    std::fputs("Corvane\n", stdout);
    return 0;
}
