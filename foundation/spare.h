// One descriptor held back for the moments the process has run out of them, so
// that the files that must be written even then (the log, the lock) can be opened.
#pragma once

namespace kiv {

// Holds the spare for the scope of one use of such a file: the file is opened,
// used and closed inside the scope. give() hands the spare back when an open ran
// out of descriptors (false when none was held), so that one more open can take
// its place; the spare is taken again when the scope ends, after the file has
// been closed, before anything else can take the number. Scopes nest on one
// thread. A scope that must not wait (the log, which is written from inside
// other scopes and under its own lock) goes without the spare while another
// thread holds it.
class SpareDescriptor {
public:
    explicit SpareDescriptor(bool wait = true);
    ~SpareDescriptor();
    SpareDescriptor(const SpareDescriptor &) = delete;
    SpareDescriptor &operator=(const SpareDescriptor &) = delete;

    bool give();

private:
    bool owned_;
};

// Whether an open failed for want of descriptors (errno as it left it).
bool outOfDescriptors();

}  // namespace kiv
