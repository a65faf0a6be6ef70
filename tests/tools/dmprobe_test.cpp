// The probe tool run as the media layer runs it: one kernel name, a property
// list on standard output. LUMIRET_SYSTEM_ROOT points it at a folder whose
// dev/ holds image files, so no root is needed.
#include <gtest/gtest.h>

#include <boost/any.hpp>
#include <filesystem>

#include "test_support.h"
#include "utility/property_list.h"

namespace {

std::string dmprobe()
{
    const char* dir = getenv("LUMIRET_BINARY_DIR");
    return std::string(dir ? dir : ".") + "/bin/dmprobe";
}

int probe(const lutest::TempDir& root, const std::vector<std::string>& args, std::string* out)
{
    std::vector<std::string> argv = {"env", "LUMIRET_SYSTEM_ROOT=" + root.path(), dmprobe()};
    argv.insert(argv.end(), args.begin(), args.end());
    return lutest::run(argv, out);
}

}  // namespace

TEST(Dmprobe, PrintsAParseablePropertyList)
{
    lutest::TempDir root;
    std::filesystem::create_directories(root / "dev");
    std::string image = root / "dev/sdb1";
    ASSERT_EQ(lutest::run({"truncate", "-s", "16M", image}), 0);
    std::string out;
    ASSERT_EQ(lutest::run({"mkfs.vfat", "-n", "R&D", "-i", "1234ABCD", image}, &out), 0);

    out.clear();
    ASSERT_EQ(probe(root, {"sdb1"}, &out), 0);
    orvane::PropertyList plist = orvane::PropertyList::parse(out.data(), out.size());
    ASSERT_TRUE(plist.isDictionary()) << out;
    EXPECT_EQ(boost::any_cast<long long>(plist["fstype"].value()), 10);
    EXPECT_EQ(*boost::any_cast<std::shared_ptr<orvane::u8string>>(plist["uuid"].value()), "1234-ABCD");
    EXPECT_EQ(*boost::any_cast<std::shared_ptr<orvane::u8string>>(plist["name"].value()), "R&D");
    EXPECT_FALSE(plist["journaled"].isValid());
}

TEST(Dmprobe, FailsForMissingOrBadNamesAndBadUsage)
{
    lutest::TempDir root;
    std::string out;
    EXPECT_EQ(probe(root, {"sdz9"}, &out), 1);
    EXPECT_EQ(probe(root, {"../../etc/passwd"}, &out), 1);
    EXPECT_EQ(probe(root, {}, &out), 2);
    EXPECT_EQ(probe(root, {"sdb", "sdc"}, &out), 2);
    EXPECT_TRUE(out.empty());
}
