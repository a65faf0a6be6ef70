#pragma once
// What a test does when a fixture only root is sure to get (a loop device,
// a FUSE mount) could not be made. CI runs as root, where a missing fixture
// is a fault of the machine or of the fixture and fails the test; an
// ordinary user's run skips it, with the reason.

#include <gtest/gtest.h>
#include <unistd.h>

#define LUTEST_NEED(fixture)                 \
    do {                                     \
        if (!(fixture).ok()) {               \
            if (::geteuid() == 0)            \
                FAIL() << (fixture).why();   \
            GTEST_SKIP() << (fixture).why(); \
        }                                    \
    } while (0)
