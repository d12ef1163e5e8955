// Prints the login script for the origin and login given as arguments and the password read
// from standard input, so that page tests run exactly the text the host injects. Test
// fixtures only: the password comes from the test, never from a stored login.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "main/AutoLogin.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::string password((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::string script = lorivan::main::BuildLoginScript(argv[1], {argv[2], password});
    std::fwrite(script.data(), 1, script.size(), stdout);
    lorivan::main::WipeText(script);
    lorivan::main::WipeText(password);
    return 0;
}
