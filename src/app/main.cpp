// Process entry. Start-up and the launcher are not built yet; say so plainly and exit.
#include <cstdio>

int main() {
    std::fputs("Varnix: the launcher is not built yet; nothing else runs in this build.\n", stderr);
    return 0;
}
