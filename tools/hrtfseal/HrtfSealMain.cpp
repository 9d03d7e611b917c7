// Enciphers one built-in HRTF set into its resource container with the key
// made from the set's two shares in the key-share file.
#include "tools/hrtfseal/HrtfContainerSeal.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace
{
constexpr size_t shareSize = 32;
constexpr size_t setCount = 8;

int fail(const std::string& message)
{
    std::fprintf(stderr, "hlv_hrtfseal: %s\n", message.c_str());
    return 1;
}

bool readFile(const std::string& path, std::vector<unsigned char>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (! in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return ! in.bad();
}

// The key-share file holds hexadecimal digits (white space ignored): for sets
// 1 to 8 in turn, the first and then the second 32-byte share.
bool readKeyShares(const std::string& path, std::vector<unsigned char>& shares)
{
    std::vector<unsigned char> text;
    if (! readFile(path, text))
        return false;

    std::string digits;
    for (const auto c : text)
    {
        // Since c is an unsigned char, bytes above 127 reach isspace and isxdigit as non-negative
        // values, which both functions require.
        if (std::isspace(c))
            continue;
        if (! std::isxdigit(c))
            return false;
        digits.push_back(static_cast<char>(c));
    }
    // The exact count, 8 sets * 2 shares * 32 bytes * 2 digits = 1024, is what keeps main's offset
    // within the shares for each set number it accepts.
    if (digits.size() != setCount * 2 * shareSize * 2)
        return false;

    shares.resize(digits.size() / 2);
    // Each pair of digits makes one byte, so "a3" gives 163; stoul cannot throw here because
    // non-hexadecimal characters were rejected above.
    for (size_t i = 0; i < shares.size(); ++i)
        shares[i] = static_cast<unsigned char>(std::stoul(digits.substr(i * 2, 2), nullptr, 16));
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
    {
        std::fprintf(stderr, "usage: hlv_hrtfseal <set 1..8> <key-share file> <input.sofa> <output.bin>\n");
        return 2;
    }
    // A repeated initialisation returns 1, so only a negative result is a failure.
    if (sodium_init() < 0)
        return fail("libsodium failed to initialise");

    // Text that does not start with a number gives 0, which the range check rejects.
    const int setNumber = std::atoi(argv[1]);
    if (setNumber < 1 || setNumber > static_cast<int>(setCount))
        return fail("set number must be 1..8");

    std::vector<unsigned char> shares;
    if (! readKeyShares(argv[2], shares))
        return fail(std::string("cannot read the key-share file ") + argv[2]);

    std::vector<unsigned char> image;
    if (! readFile(argv[3], image) || image.empty())
        return fail(std::string("cannot read ") + argv[3]);

    unsigned char key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
    // Sets count from 1 and take 64 bytes each: set 3 has its first share at byte 128 and its
    // second at 160.
    const auto* first = shares.data() + static_cast<size_t>(setNumber - 1) * 2 * shareSize;
    // The key is the XOR of both shares, for example 0x5a ^ 0x0f = 0x55.
    for (size_t i = 0; i < shareSize; ++i)
        key[i] = static_cast<unsigned char>(first[i] ^ first[shareSize + i]);

    const auto container = hlv::hrtfseal::seal(setNumber, image.data(), image.size(), key);
    // Unlike a plain memset, sodium_memzero is not optimised away when the buffer is not read
    // again.
    sodium_memzero(key, sizeof(key));
    sodium_memzero(shares.data(), shares.size());

    const std::string output = argv[4];
    // Writing under a temporary name keeps an incomplete container from appearing under the output
    // name.
    const std::string partial = output + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(container.data()), static_cast<std::streamsize>(container.size()));
        // Flushing here brings out errors in buffered writes, and a failed open also ends up here;
        // the block then closes the file before the rename.
        if (! out.flush())
            return fail("cannot write " + partial);
    }
    if (std::rename(partial.c_str(), output.c_str()) != 0)
        return fail("cannot replace " + output);
    return 0;
}
