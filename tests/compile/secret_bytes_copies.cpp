// Must not compile: each KEYSPLIT_COPY_CASE is a silent copy of a SecretBytes.
#include <vector>

#include "keysplit/secret_bytes.hpp"

int main() {
    keysplit::SecretBytes key{1, 2, 3};
#if KEYSPLIT_COPY_CASE == 1
    keysplit::SecretBytes copy = key;  // copy construction
#elif KEYSPLIT_COPY_CASE == 2
    keysplit::SecretBytes copy;
    copy = key;  // copy assignment
#elif KEYSPLIT_COPY_CASE == 3
    std::vector<keysplit::SecretBytes> copies{key};  // an initializer list copies its elements
#elif KEYSPLIT_COPY_CASE == 4
    const auto pass = [](keysplit::SecretBytes) {};
    pass(key);  // passed by value
#endif
    return 0;
}
