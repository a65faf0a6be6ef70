/*
 * Checks that nested requests to keep the system awake are counted, and that only the change from
 * none to one and back reaches the system. The first tests put a counting implementation behind
 * Power. The later ones run the real one against a private D-Bus daemon, with a fake login manager
 * on it or without, found through DBUS_SYSTEM_BUS_ADDRESS.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "dbus_fixture.h"
#include "os/idle_inhibit.h"
#include "utility/power.h"

using orvane::Power;

namespace {

struct Counts {
    int prevents = 0, allows = 0;
};

// Power takes ownership of this object, so the numbers live outside it, where the test can still
// read them. The Counts must outlive the Power that uses them.
struct CountingImp : orvane::PowerImp {
    Counts* c;
    explicit CountingImp(Counts* counts) : c(counts) {}
    void preventIdleSleep() override { ++c->prevents; }
    void allowIdleSleep() override { ++c->allows; }
};

}  // namespace

TEST(Power, OnlyTheFirstTakeAndLastGiveReachTheSystem)
{
    struct Case {
        const char* steps;  // t = take, g = give back
        int prevents, allows, count;
    };
    // A surplus give is ignored and leaves no debt: in "ggtt" the count stays at 0 through both
    // gives, so the first take still reaches the system and the count ends at 2.
    const Case cases[] = {
        {"ttgg", 1, 1, 0},
        {"tgg", 1, 1, 0},
        {"g", 0, 0, 0},
        {"tgtg", 2, 2, 0},
        {"ggtt", 1, 0, 2},
    };
    for (const Case& k : cases) {
        Counts c;
        Power p(std::make_unique<CountingImp>(&c));
        for (const char* s = k.steps; *s; ++s)
            *s == 't' ? p.preventIdleSleep() : p.allowIdleSleep();
        EXPECT_EQ(c.prevents, k.prevents) << k.steps;
        EXPECT_EQ(c.allows, k.allows) << k.steps;
        EXPECT_EQ(p.count(), k.count) << k.steps;
    }
}

TEST(Power, ManyThreadsKeepTheCountExact)
{
    Counts c;
    Power p(std::make_unique<CountingImp>(&c));
    p.preventIdleSleep();  // held throughout: the threads never reach the system
    std::vector<std::thread> threads;
    // A thread's takes and gives cancel out, so the count must return to 1. A lost update would
    // leave another number or let it touch zero, which would show in the system calls.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&p] {
            for (int i = 0; i < 1000; ++i) {
                p.preventIdleSleep();
                p.allowIdleSleep();
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(p.count(), 1);
    EXPECT_EQ(c.prevents, 1);
    EXPECT_EQ(c.allows, 0);
    p.allowIdleSleep();
    EXPECT_EQ(c.allows, 1);
}

// The real implementation against a login manager the test serves on a
// private bus.
class LogindPower : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(daemon_.ok()) << daemon_.error();
        // The address must be in the environment before the tested code looks for the system bus.
        // Tear-down runs in reverse, and the daemon, being a member, goes last.
        env_ = std::make_unique<lutest::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", daemon_.address());
        logind_ = std::make_unique<lutest::FakeLogind>(daemon_.address());
        ASSERT_TRUE(logind_->ok()) << logind_->error();
    }
    void TearDown() override
    {
        logind_.reset();
        env_.reset();
    }

    lutest::DbusDaemon daemon_;
    std::unique_ptr<lutest::ScopedEnv> env_;
    std::unique_ptr<lutest::FakeLogind> logind_;
};

TEST_F(LogindPower, InhibitReturnsALockHeldUntilClosed)
{
    int fd = os::inhibit_idle("who", "why");
    ASSERT_GE(fd, 0);
    // The open descriptor is the lock, so a child that inherited it across exec would keep the
    // system awake after our close.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    auto list = logind_->inhibitors();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].what, "idle");
    EXPECT_EQ(list[0].who, "who");
    EXPECT_EQ(list[0].why, "why");
    EXPECT_EQ(list[0].mode, "block");
    EXPECT_TRUE(logind_->held(0));
    close(fd);
    // The service learns of the close through its own end, a little later, so this waits instead
    // of checking at once.
    EXPECT_TRUE(logind_->waitReleased(0, 5000));
}

TEST_F(LogindPower, OneLockPerHoldingPeriod)
{
    {
        Power p;
        p.preventIdleSleep();
        p.preventIdleSleep();
        ASSERT_TRUE(logind_->waitForInhibitors(1, 5000));
        p.allowIdleSleep();
        EXPECT_TRUE(logind_->held(0)) << "a holder remains";
        p.allowIdleSleep();
        EXPECT_TRUE(logind_->waitReleased(0, 5000));

        // A new period takes a new lock. Released entries stay in the fake's list, so this one is
        // entry 1 and the final size is 2.
        p.preventIdleSleep();
        ASSERT_TRUE(logind_->waitForInhibitors(2, 5000));
        // Destroying the guard while held gives the lock back too.
    }
    EXPECT_TRUE(logind_->waitReleased(1, 5000));
    auto list = logind_->inhibitors();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].what, "idle");
    EXPECT_EQ(list[1].mode, "block");
    // Power names the running program as both holder and reason.
    EXPECT_EQ(list[1].who, program_invocation_short_name);
    EXPECT_EQ(list[1].why, program_invocation_short_name);
}

TEST(Power, WithoutALoginManagerNothingFails)
{
    lutest::DbusDaemon daemon;
    ASSERT_TRUE(daemon.ok()) << daemon.error();
    {
        lutest::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", daemon.address());
        // The bus answers here but nobody serves the login manager on it. Power still counts its
        // holders, so takes and gives stay balanced without a lock.
        EXPECT_EQ(os::inhibit_idle("a", "b"), -1);
        Power p;
        p.preventIdleSleep();
        EXPECT_EQ(p.count(), 1);
        p.allowIdleSleep();
    }
    // Now there is no bus to connect to at all, which must give the same -1.
    lutest::ScopedEnv nobus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    EXPECT_EQ(os::inhibit_idle("a", "b"), -1);
}
