// The descriptor held back for the moment the process runs out of them.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/spare.h"

namespace {

// The lowest free descriptor number: what the next open gets.
int nextNumber()
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
}

TEST(SpareDescriptor, OutOfDescriptorsOneMoreOpenTakesItsPlaceAndItIsTakenBackAfter)
{
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    { kiv::SpareDescriptor first; }  // the spare is held from here on

    std::vector<int> fill;
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(nextNumber() + 8);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fill.push_back(fd);
    ASSERT_TRUE(kiv::outOfDescriptors());

    int file = -1;
    {
        kiv::SpareDescriptor spare;
        EXPECT_LT(open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
        ASSERT_TRUE(spare.give());
        EXPECT_FALSE(spare.give()) << "one spare only";
        file = open("/dev/null", O_RDONLY | O_CLOEXEC);
        EXPECT_GE(file, 0) << "the open takes the spare's place";
        close(file);
    }
    EXPECT_LT(open("/dev/null", O_RDONLY | O_CLOEXEC), 0) << "the spare took its number back";
    {
        kiv::SpareDescriptor spare;
        EXPECT_TRUE(spare.give()) << "and is there for the next time";
    }

    for (int fd : fill)
        close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(SpareDescriptor, ANumberClosedUnderItAndHandedOnIsNotClosed)
{
    // The spare takes the lowest free number.
    const int number = nextNumber();
    { kiv::SpareDescriptor first; }
    ASSERT_EQ(nextNumber(), number + 1);
    // Whoever closes every descriptor (a daemon's start-up) closes the spare too,
    // and its number goes to the next files.
    ASSERT_EQ(close_range(3, ~0U, 0), 0);
    std::vector<int> files;
    while (files.empty() || files.back() < number)
        files.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(files.back(), number);
    {
        kiv::SpareDescriptor spare;
        EXPECT_TRUE(spare.give()) << "a spare of its own is taken";
    }
    for (int fd : files) {
        struct stat st {};
        EXPECT_TRUE(fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) << "file " << fd << " stays open";
        close(fd);
    }
}

}  // namespace
