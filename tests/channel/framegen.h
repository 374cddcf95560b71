// A seeded generator of hostile frame streams for the channel reader: random and
// truncated frames with random, negative and oversized body lengths, random
// operation codes, the authentication codes, and closes in mid-frame. Alongside
// the bytes it computes which frames a plain channel must deliver, so a test can
// compare exactly.
#pragma once

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "tests/channel/chantest.h"

namespace framegen {

// The operation-code check the streams are read with.
inline int opCheck(struct header *h)
{
    return h->operation != 99 && h->operation >= -6;
}

struct Stream {
    std::string bytes;                   // everything the peer sends, then it closes
    std::vector<std::string> delivered;  // the whole messages a plain channel delivers
};

class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    Stream stream()
    {
        Stream s;
        bool stopped = false;
        int frames = 1 + pick(6);
        for (int f = 0; f < frames; f++) {
            int op = 0;
            int length = 0;
            std::string body;
            frame(&op, &length, &body);
            std::string bytes = chantest::headerBytes(op, length) + body;
            // Now and then the peer closes in mid-frame.
            if (pick(7) == 0) {
                s.bytes += bytes.substr(0, static_cast<size_t>(pick(static_cast<int>(bytes.size()))));
                return s;
            }
            s.bytes += bytes;
            bool boundOk = length >= 0 && length <= CHAN_MAX_BODY;
            // A body that never comes in full ends the stream: whatever followed
            // would be read as the rest of it.
            if (boundOk && static_cast<int>(body.size()) != length)
                return s;
            if (stopped)
                continue;
            if (!boundOk) {
                stopped = true;  // undecodable header
                continue;
            }
            switch (op) {
            case CHAN_AUTH_TOKEN:
            case CHAN_AUTH_REQUEST:  // declined: nothing more is delivered
            case CHAN_AUTH_DECLINED:
            case CHAN_AUTH_PRINCIPAL_MISMATCH:
            case CHAN_AUTH_PROTECTION_FAILED:
                stopped = true;
                continue;
            default:
                break;
            }
            struct header h{};
            h.operation = op;
            if (op != CHAN_AUTH_WRAPPED && !opCheck(&h)) {
                stopped = true;
                continue;
            }
            s.delivered.push_back(bytes);
        }
        return s;
    }

    // A split of n bytes into pieces: mostly 1 to 5 bytes, sometimes large.
    std::vector<size_t> pieces(size_t n)
    {
        std::vector<size_t> out;
        while (n > 0) {
            size_t p = pick(4) == 0 ? 1 + static_cast<size_t>(pick(4096)) : 1 + static_cast<size_t>(pick(5));
            p = std::min(p, n);
            out.push_back(p);
            n -= p;
        }
        return out;
    }

    int pick(int n) { return n <= 0 ? 0 : static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

private:
    std::string randomBody(int n)
    {
        std::string b(static_cast<size_t>(n), '\0');
        for (char &c : b)
            c = static_cast<char>(rng_());
        return b;
    }

    void frame(int *op, int *length, std::string *body)
    {
        static const int ordinary[] = {0, 1, 5, 20, 21, 110, 12345, INT_MAX, 98, 100};
        switch (pick(10)) {
        case 0:
        case 1:
        case 2:
            *op = ordinary[pick(10)];
            *length = pick(300);
            *body = randomBody(*length);
            return;
        case 3:  // refused by the check
            *op = pick(2) ? 99 : -7 - pick(1000);
            *length = pick(40);
            *body = randomBody(*length);
            return;
        case 4:  // authentication codes
            *op = -1 - pick(6);
            *length = (*op == CHAN_AUTH_TOKEN || *op == CHAN_AUTH_REQUEST || *op == CHAN_AUTH_WRAPPED)
                          ? pick(80)
                          : 0;
            *body = randomBody(*length);
            return;
        case 5:  // negative length
            *op = ordinary[pick(10)];
            *length = pick(2) ? INT_MIN : -1 - pick(1 << 20);
            return;
        case 6:  // above the bound
            *op = ordinary[pick(10)];
            *length = CHAN_MAX_BODY + 1 + pick(INT_MAX - CHAN_MAX_BODY - 1);
            return;
        case 7:  // a large body that never fully arrives
            *op = ordinary[pick(10)];
            *length = 4096 + pick(1 << 20);
            *body = randomBody(pick(4096));
            return;
        default:  // any operation code at all
            *op = static_cast<int>(rng_());
            *length = pick(64);
            *body = randomBody(*length);
            return;
        }
    }

    std::mt19937 rng_;
};

}  // namespace framegen
