// Seeded generator of hostile XDR input: bodies of words biased towards the values
// that break length and count handling, mutations of valid encodings, and framed
// messages (28-byte header and body) with wrong, negative or huge lengths.
//
// The seed comes from KIV_FUZZ_SEED when set, else it is fresh; tests print it so
// that a failing run can be repeated.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace kivtest {

inline uint64_t fuzzSeed()
{
    if (const char *s = std::getenv("KIV_FUZZ_SEED"))
        return std::strtoull(s, nullptr, 0);
    return (static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
}

class FuzzGen {
public:
    using Bytes = std::vector<unsigned char>;

    explicit FuzzGen(uint64_t seed) : rng_(seed) {}

    uint32_t below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }
    bool chance(int percent) { return below(100) < static_cast<uint32_t>(percent); }

    // One word: an edge value, a small number, a text word or anything.
    uint32_t word()
    {
        static constexpr uint32_t edges[] = {
            0, 1, 2, 3, 4, 5, 8, 12, 13, 14, 28,
            0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFC,
            0x04000000, 0x04000001, 0x7FFFFFFC, 0x10000, 0xFFFF,
        };
        switch (below(4)) {
        case 0:
            return edges[below(sizeof(edges) / sizeof(edges[0]))];
        case 1:
            return below(64);
        case 2: {
            uint32_t w = 0;
            for (int i = 0; i < 4; i++)
                w = w << 8 | (chance(20) ? 0 : 'a' + below(26));
            return w;
        }
        default:
            return static_cast<uint32_t>(rng_());
        }
    }

    static void putWord(Bytes &b, uint32_t w)
    {
        for (int i = 0; i < 4; i++)
            b.push_back(static_cast<unsigned char>(w >> (24 - 8 * i)));
    }

    // Up to maxWords random words, sometimes with a ragged end.
    Bytes body(size_t maxWords = 16)
    {
        Bytes b;
        size_t n = below(static_cast<uint32_t>(maxWords + 1));
        for (size_t i = 0; i < n; i++)
            putWord(b, word());
        if (chance(10))
            b.resize(b.size() + below(4), static_cast<unsigned char>(below(256)));
        return b;
    }

    // A valid encoding changed in one to three places: a word replaced, a byte
    // flipped, words inserted or removed, or the end cut off.
    Bytes mutate(Bytes b)
    {
        int edits = 1 + static_cast<int>(below(3));
        for (int e = 0; e < edits; e++) {
            size_t words = b.size() / 4;
            switch (below(5)) {
            case 0:
                if (words > 0) {
                    size_t at = below(static_cast<uint32_t>(words)) * 4;
                    uint32_t w = word();
                    for (int i = 0; i < 4; i++)
                        b[at + i] = static_cast<unsigned char>(w >> (24 - 8 * i));
                }
                break;
            case 1:
                if (!b.empty())
                    b[below(static_cast<uint32_t>(b.size()))] ^=
                        static_cast<unsigned char>(1u << below(8));
                break;
            case 2: {
                Bytes w;
                putWord(w, word());
                size_t at = below(static_cast<uint32_t>(words + 1)) * 4;
                b.insert(b.begin() + static_cast<long>(at), w.begin(), w.end());
                break;
            }
            case 3:
                if (words > 0) {
                    size_t at = below(static_cast<uint32_t>(words)) * 4;
                    auto from = b.begin() + static_cast<long>(at);
                    b.erase(from, from + 4);
                }
                break;
            default:
                b.resize(below(static_cast<uint32_t>(b.size() + 1)));
                break;
            }
        }
        return b;
    }

    // A framed message: header words (version, operation, length, reserved1,
    // status, flags, reserved2) and a body. The length is usually the body's, else
    // random, negative or above 64 MiB; the operation is sometimes random or
    // negative; the frame is sometimes cut short.
    Bytes frame(size_t maxBodyWords = 16)
    {
        Bytes payload = body(maxBodyWords);
        uint32_t length = static_cast<uint32_t>(payload.size());
        switch (below(8)) {
        case 0:
            length = word();
            break;
        case 1:
            length = 0x80000000u | static_cast<uint32_t>(rng_());
            break;
        case 2:
            length = (64u << 20) + 1 + below(1000);
            break;
        default:
            break;
        }
        uint32_t operation = chance(70) ? 1 + below(400) : word();
        Bytes b;
        putWord(b, chance(90) ? 12 : word());
        putWord(b, operation);
        putWord(b, length);
        putWord(b, 0);
        putWord(b, chance(80) ? 0 : word());
        putWord(b, 0);
        putWord(b, 0);
        b.insert(b.end(), payload.begin(), payload.end());
        if (chance(15))
            b.resize(below(static_cast<uint32_t>(b.size() + 1)));
        return b;
    }

private:
    std::mt19937_64 rng_;
};

}  // namespace kivtest
