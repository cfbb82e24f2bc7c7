// omsg-send PATH [BODY]: sends one omsg request and prints the reply code and body.
// BODY "-" reads the body from standard input. Exit 0 when a reply came.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "base/omsg.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: omsg-send PATH [BODY|-]\n");
        return 2;
    }
    std::string body;
    const char* body_arg = nullptr;
    if (argc == 3) {
        if (strcmp(argv[2], "-") == 0) {
            body.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
            body_arg = body.c_str();
        } else {
            body_arg = argv[2];
        }
    }
    omsg client;
    int code = client.request(argv[1], body_arg);
    printf("%d\n", code);
    if (client.body) fputs(client.body, stdout);
    return code == -1 ? 1 : 0;
}
