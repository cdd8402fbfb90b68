// gardelin-exit-with <code>: exits with the given code. The driver's tests copy it onto a
// marked filesystem to exec a program of their own whose exit code they choose, without a
// shell in between.
#include <cstdlib>

int main(int argc, char** argv) {
    return argc > 1 ? std::atoi(argv[1]) : 0;
}
