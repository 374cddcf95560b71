// Stored-password cipher. The keys are settings of the installation, read from a
// key file that only its owner can read; a key never reaches a log line.
#include "baselib/passcipher.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "baselib/baselog.h"
#include "baselib/numtext.h"
#include "baselib/os/i18n.h"
#include "baselib/params.h"
#include "baselib/passcipher_seam.h"
#include "baselib/passdes.h"
#include "foundation/aes.h"
#include "client/libdak.h"
#include "foundation/clock.h"
#include "nameservice/lookup.h"

namespace {

// Fills the unused tail of the last cipher block. The printable check refuses bytes below 0x20, so
// a password that passed it cannot contain this byte, and deciphering can cut the text at the
// first one.
constexpr unsigned char kPad = 0x1C;
// Added to each 4-bit half of a cipher byte to make a character: DES texts use 0x21 to 0x30, AES
// texts 0x31 to 0x40. Changing either base makes the texts already stored undecipherable.
constexpr int kDesBase = 0x21;
constexpr int kAesBase = 0x31;

struct Keys {
    bool loaded = false;  // a read was tried
    // Set when the file passed its checks and held all three values; loaded without good records a
    // failed read, which is not repeated.
    bool good = false;
    // The DES key; ablock is the configured AES key, and iv starts the chain for both AES keys.
    unsigned char cblock[8];
    unsigned char ablock[16];
    unsigned char iv[16];
    unsigned char keystringKey[16];  // starts as ablock
};

std::mutex gKeyMutex;
Keys gKeys;

int enableAes = 0;
// readAesConf reads these values by position, so the order matters; the null name ends the table.
confParam aesParams[] = {
    {"QRM_ENABLE_KIV", nullptr},
    {"QRM_EXEC_PASSWORD_CIPHER", nullptr},
    {"KIV_EXEC_PASSWORD_CIPHER", nullptr},
    {nullptr, nullptr},
};
// The cached result of hostValue, where 0 stands for not yet computed.
unsigned char gHostValue = 0;

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Exactly 2n hex digits into n bytes.
bool parseHex(const std::string &text, unsigned char *out, size_t n)
{
    if (text.size() != 2 * n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        int hi = hexDigit(text[2 * i]);
        int lo = hexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

// Reads and checks the key file into keys; the reason of a failure in why.
bool readKeyFile(const char *path, Keys &keys, const char *&why)
{
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The checks
    // below use the open descriptor, so they judge the very file that is read, even if the path is
    // replaced meanwhile.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = "cannot be opened";
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        why = "is not a regular file";
        return false;
    }
    // No group or other permission bit may be set: modes 0600 and 0400 pass, 0640 fails.
    if ((st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & 077) != 0) {
        close(fd);
        why = "must be owned by this user or root with no group or other access";
        return false;
    }
    std::string data;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && data.size() < 4096)
        data.append(buf, static_cast<size_t>(n));
    explicit_bzero(buf, sizeof buf);
    close(fd);
    // A read that ended in an error counts as malformed, so a partly read file is not parsed.
    bool haveC = false, haveA = false, haveIv = false, bad = n < 0;
    size_t pos = 0;
    while (!bad && pos < data.size()) {
        size_t end = data.find('\n', pos);
        if (end == std::string::npos)
            end = data.size();
        std::string line = data.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        // The names must match exactly, with no blanks around the "=". The three lines may come in
        // any order; a repeated one overwrites the earlier value, and any other line makes the
        // file malformed.
        if (line.compare(0, 7, "cblock=") == 0)
            haveC = parseHex(line.substr(7), keys.cblock, 8), bad = !haveC;
        else if (line.compare(0, 7, "ablock=") == 0)
            haveA = parseHex(line.substr(7), keys.ablock, 16), bad = !haveA;
        else if (line.compare(0, 3, "iv=") == 0)
            haveIv = parseHex(line.substr(3), keys.iv, 16), bad = !haveIv;
        else
            bad = true;
        explicit_bzero(line.data(), line.size());
    }
    explicit_bzero(data.data(), data.size());
    if (bad || !haveC || !haveA || !haveIv) {
        why = "is malformed";
        return false;
    }
    return true;
}

// The keys, read on first use; null while the key file is unusable.
const Keys *keys()
{
    std::lock_guard<std::mutex> lock(gKeyMutex);
    if (!gKeys.loaded) {
        // Set before the attempt, so an unusable file is tried and logged once, not at every
        // password; forgetKeys allows a new attempt.
        gKeys.loaded = true;
        char *path = dak_getconfparam("KIV_CIPHER_KEYFILE", nullptr);
        const char *why = "is not configured (KIV_CIPHER_KEYFILE)";
        if (path != nullptr && path[0] != '\0')
            gKeys.good = readKeyFile(path, gKeys, why);
        if (gKeys.good) {
            // Until updateKeyQRM supplies a key string, both AES variants therefore cipher alike.
            std::memcpy(gKeys.keystringKey, gKeys.ablock, 16);
        } else {
            vq_syslog(3, "Stored-password cipher: key file %s %s.",
                      path != nullptr ? path : "", why);
            // A malformed file may have filled some of the values before the bad line was met.
            explicit_bzero(gKeys.cblock, sizeof gKeys.cblock);
            explicit_bzero(gKeys.ablock, sizeof gKeys.ablock);
            explicit_bzero(gKeys.iv, sizeof gKeys.iv);
        }
        dak_free_string(&path);
    }
    return gKeys.good ? &gKeys : nullptr;
}

// Accepts bytes 0x20 to 0x7F, so control characters and bytes above 0x7F are refused; an empty
// text passes.
bool printable(const char *s)
{
    for (; *s != '\0'; ++s) {
        auto c = static_cast<unsigned char>(*s);
        if (c < 0x20 || c > 0x7F)
            return false;
    }
    return true;
}

// Writes the low half first, then the high half, and moves p on by two. With base 0x21, byte 0xA7
// becomes 0x28 and 0x2B, the characters "(" and "+".
void putByte(char *&p, unsigned char b, int base)
{
    *p++ = static_cast<char>((b & 0x0F) + base);
    *p++ = static_cast<char>((b >> 4) + base);
}

// The reverse of putByte for the same base: 0x28 and 0x2B with base 0x21 give 7 and 0xA, joined to
// 0xA7.
unsigned char getByte(const char *p, int base)
{
    return static_cast<unsigned char>(((p[0] - base) | ((p[1] - base) << 4)) & 0xFF);
}

// Returns a heap text the caller frees, or null without keys or memory. A null password is
// ciphered like an empty one.
char *desEncrypt(const char *password)
{
    const Keys *k = keys();
    if (k == nullptr)
        return nullptr;
    size_t n = password != nullptr ? std::strlen(password) : 0;
    // Always leaves room for at least one pad byte: 5 characters take 8 bytes, 8 characters take
    // 16. Each byte becomes two characters, so the texts are 16 and 32 long.
    size_t m = (n / 8 + 1) * 8;
    auto *text = static_cast<char *>(std::malloc(2 * m + 1));
    if (text == nullptr)
        return nullptr;
    // The key schedule is kept inside the DES module, not in a local context: it must be set
    // before the first block and is wiped after the last. The second argument is 1 to encipher, 0
    // to decipher.
    my_deskey(k->cblock, 1);
    char *p = text;
    unsigned char block[8];
    for (size_t off = 0; off < m; off += 8) {
        for (size_t i = 0; i < 8; ++i)
            block[i] = off + i < n ? static_cast<unsigned char>(password[off + i]) : kPad;
        my_descrypt(block, block);
        for (unsigned char b : block)
            putByte(p, b, kDesBase);
    }
    *p = '\0';
    explicit_bzero(block, sizeof block);
    my_deswipe();
    return text;
}

// Selects ablock or keystringKey; enciphering and deciphering must use the same choice.
enum class AesKey { Configured, KeyString };

char *aesEncrypt(const char *password, AesKey which)
{
    if (password == nullptr || !printable(password))
        return nullptr;
    const Keys *k = keys();
    if (k == nullptr)
        return nullptr;
    size_t n = std::strlen(password);
    // Rounds up to whole blocks without forcing a pad byte, unlike the DES form: 16 characters
    // stay 16 bytes, 17 become 32, and an empty password gives an empty text.
    size_t m = (n + 15) / 16 * 16;
    auto *text = static_cast<char *>(std::malloc(2 * m + 1));
    if (text == nullptr)
        return nullptr;
    aes_context ctx;
    // The context is set up anew from the same iv on each call, so a text can be deciphered
    // independently of earlier ones. CBC chains the blocks, so they must be processed in order.
    if (aes_mode_set_key(&ctx, which == AesKey::Configured ? k->ablock : k->keystringKey, 128,
                         AES_MODE_CBC, k->iv) != 0) {
        std::free(text);
        return nullptr;
    }
    char *p = text;
    unsigned char block[16];
    for (size_t off = 0; off < m; off += 16) {
        for (size_t i = 0; i < 16; ++i)
            block[i] = off + i < n ? static_cast<unsigned char>(password[off + i]) : kPad;
        aes_mode_encrypt(&ctx, block, block);
        for (unsigned char b : block)
            putByte(p, b, kAesBase);
    }
    *p = '\0';
    explicit_bzero(block, sizeof block);
    explicit_bzero(&ctx, sizeof ctx);
    return text;
}

// The buffer a text of whole groups of characters deciphers into, with the text's
// length and the keys; null for a null, empty or ragged text or unusable keys.
char *plainBuffer(const char *text, size_t group, size_t &len, const Keys *&k)
{
    len = text != nullptr ? std::strlen(text) : 0;
    // Tested before the keys are asked for, so an unusable text does not cause a read of the key
    // file. A group is one cipher block: 16 characters for DES, 32 for AES.
    if (len == 0 || len % group != 0)
        return nullptr;
    k = keys();
    if (k == nullptr)
        return nullptr;
    return static_cast<char *>(std::malloc(len / 2 + 1));
}

char *aesDecrypt(const char *text, AesKey which)
{
    size_t len = 0;
    const Keys *k = nullptr;
    char *out = plainBuffer(text, 32, len, k);
    if (out == nullptr)
        return nullptr;
    aes_context ctx;
    if (aes_mode_set_key(&ctx, which == AesKey::Configured ? k->ablock : k->keystringKey, 128,
                         AES_MODE_CBC, k->iv) != 0) {
        std::free(out);
        return nullptr;
    }
    unsigned char block[16];
    for (size_t off = 0; off < len; off += 32) {
        for (size_t i = 0; i < 16; ++i)
            block[i] = getByte(text + off + 2 * i, kAesBase);
        aes_mode_decrypt(&ctx, block, reinterpret_cast<unsigned char *>(out) + off / 2);
    }
    // Needed because a password that filled its last block carries no pad byte to cut at.
    out[len / 2] = '\0';
    explicit_bzero(block, sizeof block);
    explicit_bzero(&ctx, sizeof ctx);
    char *end = which == AesKey::KeyString ? hqy_strchr(out, kPad)
                                           : std::strchr(out, kPad);
    // The second test covers a search that reports a miss by pointing at the terminator instead of
    // returning null.
    if (end != nullptr && *end != '\0')
        *end = '\0';
    return out;
}


// Puts an environment variable back as it was when the guard was made (unset again
// when it was unset), after setting it to a value for the guard's life.
class EnvRestore {
public:
    // Keeps the name pointer without copying it, so the name must outlive the guard; the callers
    // here pass literals.
    EnvRestore(const char *name, const char *value) : name_(name)
    {
        const char *old = std::getenv(name);
        had_ = old != nullptr;
        // Copied before setenv, which may invalidate the text getenv returned.
        if (had_)
            old_ = old;
        setenv(name, value, 1);
    }
    ~EnvRestore()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }
    // A copy would restore the variable a second time, when it is destroyed.
    EnvRestore(const EnvRestore &) = delete;
    EnvRestore &operator=(const EnvRestore &) = delete;

private:
    const char *name_;
    bool had_;
    std::string old_;
};

std::vector<std::string> &uptimeCommands()
{
    // Tried in this order by getBootTime; setUptimeCommands can replace the whole list.
    static std::vector<std::string> cmds = {"/usr/bin/uptime", "/usr/ucb/uptime", "/bin/uptime",
                                            "/usr/bsd/uptime", "/local/bin/uptime"};
    return cmds;
}

// The seconds since boot from the third to sixth words of an uptime line; false
// for a number out of range.
bool uptimeSeconds(char *w3, char *w4, char *w5, char *w6, long &secs)
{
    long days = 0;
    // With a day count the time moves two words on: "12 days, 3:04, 2" gives days 12, then w3
    // "3:04,". The result is 12 * 86400 + 3 * 3600 + 4 * 60 = 1047840.
    if (std::strncmp(w4, "day", 3) == 0) {
        int d = my_atoi(w3, INT_MAX, -1);
        if (d == INT_MAX)
            return false;
        days = d;
        w3 = w5;
        w4 = w6;
    }
    int hours = 0;
    int minutes = 0;
    char *colon = hqy_strchr(w3, ':');
    if (colon != nullptr && *colon == ':') {
        // The trailing comma must go before the word is split at the colon; afterwards strlen
        // would stop at the hours and miss it.
        size_t len = std::strlen(w3);
        if (len > 0 && w3[len - 1] == ',')
            w3[len - 1] = '\0';
        *colon = '\0';
        minutes = my_atoi(colon + 1, 60, -1);
        hours = my_atoi(w3, 24, -1);
    } else if (std::strncmp(w4, "hr", 2) == 0) {
        hours = my_atoi(w3, 24, -1);
    } else if (std::strncmp(w4, "min", 3) == 0) {
        minutes = my_atoi(w3, 60, -1);
    }
    // my_atoi's failure value is INT_MAX. When no time form matched, both are still 0 and the days
    // alone count.
    if (hours == INT_MAX || minutes == INT_MAX)
        return false;
    secs = days * 86400 + hours * 3600L + minutes * 60L;
    return true;
}

}  // namespace

namespace kiv::passcipher {

void setUptimeCommands(const std::vector<std::string> &commands)
{
    uptimeCommands() = commands;
}

// Also drops a key derived from a key string. keys() hands out a pointer to this same object, so
// this must not run during a cipher call.
void forgetKeys()
{
    std::lock_guard<std::mutex> lock(gKeyMutex);
    explicit_bzero(&gKeys, sizeof gKeys);
    gKeys.loaded = false;
    gKeys.good = false;
}

}  // namespace kiv::passcipher

extern "C" {

char *encryptPassQRM(const char *password)
{
    if (password == nullptr || !printable(password))
        return nullptr;
    return desEncrypt(password);
}

// Skips the printable check of encryptPassQRM, so null and bytes outside the printable range are
// accepted too.
char *encryptPassJOQ(const char *password)
{
    return desEncrypt(password);
}

char *decryptPassQRM(const char *text)
{
    size_t len = 0;
    const Keys *k = nullptr;
    char *out = plainBuffer(text, 16, len, k);
    if (out == nullptr)
        return nullptr;
    my_deskey(k->cblock, 0);
    auto *o = reinterpret_cast<unsigned char *>(out);
    for (size_t off = 0; off < len; off += 16) {
        for (size_t i = 0; i < 8; ++i)
            o[off / 2 + i] = getByte(text + off + 2 * i, kDesBase);
        // Deciphers in place: 16 characters were first packed into 8 bytes of the result buffer.
        my_descrypt(o + off / 2, o + off / 2);
    }
    my_deswipe();
    out[len / 2] = '\0';
    char *end = hqy_strchr(out, kPad);
    if (end != nullptr && *end != '\0')
        *end = '\0';
    return out;
}

char *encryptPassAES128(const char *password)
{
    return aesEncrypt(password, AesKey::Configured);
}

char *decryptPassAES128(const char *text)
{
    return aesDecrypt(text, AesKey::Configured);
}

char *encryptPassAES128QRM(const char *password)
{
    return aesEncrypt(password, AesKey::KeyString);
}

char *decryptPassAES128QRM(const char *text)
{
    return aesDecrypt(text, AesKey::KeyString);
}

// Replaces the key of the AES128QRM pair, which then stays in force for later calls until another
// key string or forgetKeys changes it.
void updateKeyQRM(const char *keystring)
{
    // An empty key string has nothing to repeat: the key stays as it is.
    if (keystring == nullptr || keystring[0] == '\0')
        return;
    // The key-string key starts as ablock, so the key file must have been read.
    if (keys() == nullptr)
        return;
    size_t n = std::strlen(keystring);
    unsigned char key[16];
    if (n < 16) {
        // Repeats a short string to 16 bytes: "abc" gives "abcabcabcabcabca".
        for (size_t i = 0; i < 16; ++i)
            key[i] = static_cast<unsigned char>(keystring[i % n]);
    } else {
        // Averages the characters 16 apart. With 18 characters, byte 0 comes from characters 0 and
        // 16: "a" (97) and "d" (100) give 197 / 2 = 98. At exactly 16 the string itself is the
        // key, and count is at least 1 since n is not below 16.
        for (size_t j = 0; j < 16; ++j) {
            int sum = 0;
            int count = 0;
            for (size_t i = j; i < n; i += 16) {
                // The explicit signed type gives the same key on platforms where plain char is
                // unsigned; bytes from 0x80 up count as negative.
                sum += static_cast<signed char>(keystring[i]);
                ++count;
            }
            key[j] = static_cast<unsigned char>(sum / count);
        }
    }
    std::lock_guard<std::mutex> lock(gKeyMutex);
    std::memcpy(gKeys.keystringKey, key, 16);
    explicit_bzero(key, sizeof key);
}

// With enableAes at 1 the key string is ignored and the configured key used. A text must be
// deciphered under the same setting and, otherwise, the same key string.
char *encryptByKey_(const char *keystring, const char *password)
{
    if (enableAes == 1)
        return encryptPassAES128(password);
    updateKeyQRM(keystring);
    return encryptPassAES128QRM(password);
}

char *decryptByKey_(const char *keystring, const char *text)
{
    if (enableAes == 1)
        return decryptPassAES128(text);
    updateKeyQRM(keystring);
    return decryptPassAES128QRM(text);
}

int readAesConf(const char *confdir)
{
    if (initenv_(aesParams, confdir) < 0)
        return -1;
    // "y" in either case lets the KIV_ cipher setting decide, anything else the QRM_ one; the
    // setting not chosen is ignored.
    const char *enable = aesParams[0].value;
    const char *deciding = enable != nullptr && strcasecmp(enable, "y") == 0
                               ? aesParams[2].value
                               : aesParams[1].value;
    // Turns the switch on but never back off: a later call that finds another value leaves
    // enableAes at 1.
    if (deciding != nullptr && strcasecmp(deciding, "aes128") == 0)
        enableAes = 1;
    return 0;
}

int isEnableAes(void)
{
    return enableAes;
}

int hostValue(void)
{
    if (gHostValue != 0)
        return gHostValue;
    const char *name = vq_getmyhostname2();
    // This fallback is not cached, so the next call asks for the name again.
    if (name == nullptr)
        return 50;
    // Sums the name's bytes modulo 256: "abc" is 97 + 98 + 99 = 294, which gives 38.
    for (const char *p = name; *p != '\0'; ++p)
        gHostValue = static_cast<unsigned char>(gHostValue + static_cast<unsigned char>(*p));
    return gHostValue;
}

// Stores the current time less the uptime and returns 0, or returns -1 with boottime untouched.
// The parsed uptime has no seconds, so the result is exact to about a minute.
int getBootTime(time_t *boottime)
{
    // The child inherits the environment, so the guards must exist before popen; the C locale
    // keeps the words in the form uptimeSeconds expects. Both variables are restored on every
    // return.
    EnvRestore lcAll("LC_ALL", "C");
    EnvRestore ifs("IFS", "");
    for (const std::string &cmd : uptimeCommands()) {
        FILE *f = popen(cmd.c_str(), "r");
        if (f == nullptr) {
            vq_syslog(3, _i18n_msg_get(vq_catd, 33, 2, "%s: %s() failed, %m."), "getBootTime",
                      "popen");
            continue;
        }
        char w[6][32];
        // popen succeeds once the shell starts, so a command that does not exist shows up here as
        // missing words, and the next one is tried. The width 31 leaves room for the terminator.
        bool six = std::fscanf(f, "%31s %31s %31s %31s %31s %31s", w[0], w[1], w[2], w[3], w[4],
                               w[5]) == 6;
        if (!six) {
            pclose(f);
            continue;
        }
        pclose(f);
        long secs = 0;
        // A line with six words but a number out of range ends the search; the remaining commands
        // are not tried.
        if (!uptimeSeconds(w[2], w[3], w[4], w[5], secs))
            return -1;
        *boottime = kiv::clockNow() - secs;
        return 0;
    }
    return -1;
}

}
