// Compiles: SecretBytes moves, and copies only through clone().
#include <utility>
#include <vector>

#include "keysplit/secret_bytes.hpp"

int main() {
    keysplit::SecretBytes key{1, 2, 3};
    keysplit::SecretBytes moved = std::move(key);
    keysplit::SecretBytes copy = moved.clone();
    std::vector<keysplit::SecretBytes> parts;
    parts.push_back(std::move(copy));
    parts.push_back(moved.clone());
    return parts[0] == parts[1] ? 0 : 1;
}
