/*
 * Round-trips a property list through XML, checks base64 in both directions against fixed pairs,
 * and checks the global asynchronous queues. The tests share no objects. The queue test proves
 * concurrency by making two tasks wait for each other, with a time limit so that a serial queue
 * fails instead of hanging.
 */
#include <gtest/gtest.h>

#include "utility/async_queue.h"
#include "utility/base64.h"
#include "utility/property_list.h"

#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>

namespace {

TEST(PropertyListBuild, DictionariesWriteAndReadBack)
{
    OV::PropertyList inner = OV::PropertyList::makeDictionary();
    inner.set("flag", OV::PropertyList::fromBool(true));
    OV::PropertyList d = OV::PropertyList::makeDictionary();
    d.set("zeta", OV::PropertyList::fromString("a < b & \"c\""));
    d.set("alpha", OV::PropertyList::fromInteger(-12));
    // The length is passed because the data starts with a zero byte, where a C string would
    // already end.
    d.set("bytes", OV::PropertyList::fromData("\x00\x01\xff", 3));
    d.set("inner", inner);

    const std::string xml = d.toXML();
    EXPECT_LT(xml.find("<key>alpha</key>"), xml.find("<key>zeta</key>"));  // sorted keys
    OV::PropertyList back = OV::PropertyList::parse(xml.data(), xml.size());
    ASSERT_TRUE(back.isDictionary());
    EXPECT_EQ(back["zeta"].string(), "a < b & \"c\"");
    EXPECT_EQ(back["alpha"].integer(), -12);
    EXPECT_EQ(back["inner"]["flag"].boolean(), true);
    ASSERT_TRUE(back["bytes"].isData());
    EXPECT_EQ(back["bytes"].data()->length(), 3u);
    // Writing the parsed tree again must give identical text, so neither key order nor formatting
    // may depend on how the tree was built.
    EXPECT_EQ(back.toXML(), xml);

    // A typed getter gives an empty result for a value of another type or a missing key, while
    // set() on a non-dictionary throws.
    EXPECT_FALSE(back["alpha"].string());
    EXPECT_FALSE(back["zeta"].integer());
    EXPECT_FALSE(back["missing"].boolean());
    EXPECT_THROW(OV::PropertyList::fromInteger(1).set("k", OV::PropertyList()), boost::bad_any_cast);
}

TEST(Base64, EncodesWithPadding)
{
    struct Case {
        const char* bytes;
        const char* text;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const Case& c : cases) {
        EXPECT_EQ(OV::base64_encode(c.bytes, std::strlen(c.bytes)), c.text);
        // The empty text is only encoded, so the non-null check below applies just to input that
        // yields bytes.
        if (*c.text) {
            size_t n = 0;
            // The caller owns the decoded buffer and releases it with free(). The string is built
            // from n, so no terminator is needed.
            uint8_t* decoded = OV::base64_decode(c.text, &n);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(decoded), n), c.bytes);
            std::free(decoded);
        }
    }
}

TEST(AsyncGlobalQueue, OneConcurrentQueuePerLevel)
{
    namespace async = orvane::async;
    EXPECT_EQ(&async::global_queue(async::kPriorityLow), &async::global_queue(async::kPriorityLow));
    EXPECT_NE(&async::global_queue(async::kPriorityLow), &async::global_queue(async::kPriorityHigh));
    EXPECT_EQ(async::global_queue(async::kPriorityBackground).name(), "ov.global.background");
    EXPECT_THROW(async::global_queue(5), std::invalid_argument);

    // Two tasks of one level run at the same time: each waits for the other.
    std::promise<void> a, b;
    auto fa = a.get_future().share(), fb = b.get_future().share();
    // The tasks use the promises and futures by reference. The two get() calls at the end keep
    // these locals alive until both tasks are done.
    std::packaged_task<void()> t1([&] {
        a.set_value();
        // On a serial queue the first task would time out here, and its exception would reach
        // r1.get() through the packaged task.
        if (fb.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            throw std::runtime_error("not concurrent");
    });
    std::packaged_task<void()> t2([&] {
        b.set_value();
        if (fa.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            throw std::runtime_error("not concurrent");
    });
    // The futures must be taken before the tasks are moved into the queue.
    auto r1 = t1.get_future(), r2 = t2.get_future();
    async::global_queue(async::kPriorityDefault).async(std::move(t1));
    async::global_queue(async::kPriorityDefault).async(std::move(t2));
    EXPECT_NO_THROW(r1.get());
    EXPECT_NO_THROW(r2.get());
}

}  // namespace
