/*
 * Checks how a property list of files to install is turned into an InstallBOM model, and which
 * lists give no model. Small builders put the dictionary together in memory, and a temporary
 * folder tree plays the bundle that sources are looked up in. Most tests pass both to
 * BOMWithDictionary; a later one goes through a BOM.plist on disk and the bundle readers.
 * Validation compares a source with what was recorded when the model was built, so those tests
 * build the model first and change the file afterwards. The last test reads the list of a built
 * program and needs LUMIRET_BINARY_DIR.
 */
#include "platform/install/install_bom.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"
#include "utility/binary_property_list.h"

namespace {

using OV::PropertyList;

PropertyList S(const std::string& s)
{
    return PropertyList::fromString(s);
}

PropertyList array(std::vector<PropertyList> items)
{
    return PropertyList(boost::any(std::make_shared<PropertyList::Array>(std::move(items))));
}

// A key left out of the braces is absent from the dictionary, not empty; the missing mask and
// missing Uninstall cases depend on that difference.
PropertyList entry(std::initializer_list<std::pair<const char*, PropertyList>> keys)
{
    PropertyList d = PropertyList::makeDictionary();
    for (const auto& [k, v] : keys)
        d.set(k, v);
    return d;
}

// The defaults make an acceptable list, so a test overrides just the argument it is about.
// Uninstall is written even when it has no resources, so a list without it must be rebuilt from
// the Install part.
PropertyList bom(std::vector<PropertyList> installs, std::vector<PropertyList> uninstalls = {},
                 const std::string& defaultLocation = "/usr/lib/Lumiret", bool forceClean = true)
{
    PropertyList install = entry({{"ForceClean", PropertyList::fromBool(forceClean)},
                                  {"DefaultLocation", S(defaultLocation)},
                                  {"Resources", array(std::move(installs))}});
    PropertyList uninstall = entry({{"Resources", array(std::move(uninstalls))}});
    return entry({{"Install", install}, {"Uninstall", uninstall}});
}

// The mask is text, not a number, and is read as octal. An empty "To" gives the entry no
// destination of its own.
PropertyList tool(const std::string& from = "Contents/Resources/tool", const std::string& to = "",
                  const std::string& user = "root", const std::string& group = "root",
                  const std::string& mask = "0755")
{
    return entry({{"From", S(from)}, {"To", S(to)}, {"User", S(user)}, {"Group", S(group)}, {"Mask", S(mask)}});
}

// luhelper lies at the top on purpose: a set-user-id mask is accepted for the source "luhelper"
// and refused for "Contents/luhelper". The folder lives as long as this object, so keep it alive
// while resources are validated.
struct Bundle {
    lutest::TempDir dir;
    Bundle()
    {
        // mkdir makes one level at a time, so the order is Contents, Resources, then the files.
        mkdir((dir / "Contents").c_str(), 0755);
        mkdir((dir / "Contents/Resources").c_str(), 0755);
        lutest::write_file(dir / "Contents/Resources/tool", "tool v1");
        lutest::write_file(dir / "luhelper", "helper");
    }
    std::string root() const { return dir.path(); }
};

TEST(InstallBOM, ExampleListGivesOneResourceAtTheDefaultLocation)
{
    Bundle b;
    auto model = OV::InstallBOM::BOMWithDictionary(bom({tool()}), b.root());
    ASSERT_TRUE(model);
    EXPECT_TRUE(model->forceCleanInstall());
    EXPECT_EQ(model->defaultLocation(), "/usr/lib/Lumiret");
    // Fatal on a wrong size, because the next line indexes the vector.
    ASSERT_EQ(model->installResources().size(), 1u);
    const auto& r = *model->installResources()[0];
    EXPECT_EQ(r.from(), b.root() + "/Contents/Resources/tool");
    EXPECT_FALSE(r.to());
    EXPECT_EQ(r.uid(), 0u);
    EXPECT_EQ(r.gid(), 0u);
    EXPECT_EQ(r.mask(), 0755u);
    // Non-zero means the source's identity was recorded while the model was built;
    // validateAndReturnError depends on it.
    EXPECT_NE(r.expectedID(), 0u);
    EXPECT_TRUE(model->uninstallResources().empty());
}

TEST(InstallBOM, EntryValues)
{
    Bundle b;
    // Gives the resource of a one-entry list, or null when the list is refused.
    auto one = [&](const PropertyList& e) {
        auto m = OV::InstallBOM::BOMWithDictionary(bom({e}), b.root());
        return m ? m->installResources()[0] : nullptr;
    };
    // Octal even without a leading zero: "644" is 0644, which is 420 in decimal.
    EXPECT_EQ(one(tool("Contents/Resources/tool", "", "root", "root", "644"))->mask(), 0644u);
    // Reading stops at the first character that is no digit, so "755x" still gives 0755.
    EXPECT_EQ(one(tool("Contents/Resources/tool", "", "root", "root", "755x"))->mask(), 0755u);
    // An empty user means whoever runs the process, by effective id.
    EXPECT_EQ(one(tool("Contents/Resources/tool", "", "", "", "644"))->uid(), geteuid());
    EXPECT_EQ(one(tool("Contents/Resources/tool", "/usr/lib//Lumiret/./bin/luhelper"))->to(),
              "/usr/lib/Lumiret/bin/luhelper");
    // Set-id modes for what the build declares (the device helper) only.
    EXPECT_EQ(one(tool("luhelper", "", "root", "root", "4755"))->mask(), 04755u);
    // No source: the entry only makes sure a folder exists.
    auto folder = one(tool("", "/usr/lib/Lumiret/data"));
    ASSERT_TRUE(folder);
    EXPECT_FALSE(folder->from());
    EXPECT_EQ(folder->expectedID(), 0u);
}

TEST(InstallBOM, RefusedLists)
{
    Bundle b;
    // The path Contents/out/passwd has no ".." in it and starts inside the bundle; only resolving
    // the link shows that it ends in /etc.
    ASSERT_EQ(symlink("/etc", (b.dir / "Contents/out").c_str()), 0);
    PropertyList noMask = entry({{"From", S("Contents/Resources/tool")}, {"To", S("")}, {"User", S("root")},
                                 {"Group", S("root")}});
    // The digits are right but the kind is wrong: an integer 755 is not taken for the text "755".
    PropertyList maskNumber = entry({{"From", S("Contents/Resources/tool")}, {"To", S("")}, {"User", S("root")},
                                     {"Group", S("root")}, {"Mask", PropertyList::fromInteger(755)}});
    // In the set-id cases 4755 is 04000 on top of 0755, and 2755 is 02000 on top of it. "No
    // destination at all" joins an empty "To" with an empty default location, so nothing says
    // where the file goes.
    struct Case {
        const char* what;
        PropertyList list;
    } cases[] = {
        {"relative destination", bom({tool("Contents/Resources/tool", "x/y")})},
        {"source above the bundle", bom({tool("../x")})},
        {"source climbing inside", bom({tool("Contents/../../x")})},
        {"absolute source", bom({tool("/etc/passwd")})},
        {"source through a link out of the bundle", bom({tool("Contents/out/passwd")})},
        {"unknown user", bom({tool("Contents/Resources/tool", "", "nosuchuser")})},
        {"unknown group", bom({tool("Contents/Resources/tool", "", "root", "nosuchgroup")})},
        {"missing mask", bom({noMask})},
        {"set-user-id for an undeclared source", bom({tool("Contents/Resources/tool", "", "root", "root", "4755")})},
        {"set-group-id for an undeclared source", bom({tool("Contents/Resources/tool", "", "root", "root", "2755")})},
        {"set-user-id without a source", bom({tool("", "/usr/lib/Lumiret/data", "root", "root", "4755")})},
        {"declared name in another folder", bom({tool("Contents/luhelper", "", "root", "root", "4755")})},
        {"mask of the wrong kind", bom({maskNumber})},
        {"no destination at all", bom({tool()}, {}, "")},
        {"relative uninstall path", bom({tool()}, {entry({{"Path", S("usr/lib/x")}})})},
        {"no Uninstall", entry({{"Install", bom({tool()})["Install"]}})},
        {"not a dictionary", S("x")},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(OV::InstallBOM::BOMWithDictionary(c.list, b.root())) << c.what;
}

TEST(InstallBOM, UninstallPaths)
{
    Bundle b;
    auto model = OV::InstallBOM::BOMWithDictionary(
        bom({tool()}, {entry({{"Path", S("~/Library/x")}}),
                       entry({{"Path", S("/usr/lib/Lumiret/")}, {"IgnoreForced", PropertyList::fromBool(true)}})}),
        b.root());
    ASSERT_TRUE(model);
    ASSERT_EQ(model->uninstallResources().size(), 2u);
    // The home folder expected for "~" comes from the user database, so a different HOME in the
    // environment does not change the expectation.
    passwd* pw = getpwuid(geteuid());
    ASSERT_TRUE(pw);
    EXPECT_EQ(model->uninstallResources()[0]->path(), *OV::standardizedPath(std::string(pw->pw_dir) + "/Library/x"));
    // A missing IgnoreForced counts as false.
    EXPECT_FALSE(model->uninstallResources()[0]->ignoreForcedClean());
    EXPECT_EQ(model->uninstallResources()[1]->path(), "/usr/lib/Lumiret");
    EXPECT_TRUE(model->uninstallResources()[1]->ignoreForcedClean());
}

TEST(InstallBOM, ValidationFollowsTheSourcesIdentity)
{
    Bundle b;
    auto model = OV::InstallBOM::BOMWithDictionary(bom({tool()}), b.root());
    ASSERT_TRUE(model);
    const auto& r = *model->installResources()[0];
    // Starts out holding an error, so the check after the first validation proves that success
    // clears it.
    OV::ErrorPtr err = std::make_shared<OV::Error>("x", 0, OV::u8string(""));
    EXPECT_TRUE(r.validateAndReturnError(&err));
    EXPECT_FALSE(err);

    // Rewriting the content keeps the same file, and validation asks which file it is, not what it
    // holds.
    lutest::write_file(b.dir / "Contents/Resources/tool", "tool v2, edited in place");
    EXPECT_TRUE(r.validateAndReturnError(&err));

    const std::string path = b.dir / "Contents/Resources/tool";
    // Both files exist until the rename, so the new one cannot be given the old one's inode
    // number, as could happen after deleting and creating again.
    lutest::write_file(path + ".new", "another file");
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    EXPECT_FALSE(r.validateAndReturnError(&err));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code(), 1);
    EXPECT_EQ(std::any_cast<std::string>(err->userInfo().at(OV::kErrorKeyFailingURLString)), path);

    // A link where the source was, even one to the same file, is refused.
    auto fresh = OV::InstallBOM::BOMWithDictionary(bom({tool()}), b.root());
    // The model was built while the regular file was in place, so following the link would lead to
    // the very file it recorded.
    ASSERT_EQ(rename(path.c_str(), (path + ".real").c_str()), 0);
    ASSERT_EQ(symlink((path + ".real").c_str(), path.c_str()), 0);
    EXPECT_FALSE(fresh->installResources()[0]->validateAndReturnError(nullptr));
}

TEST(InstallBOM, ReadFromTheBundleButNeverThroughALink)
{
    Bundle b;
    OV::Bundle bundle(b.root(), PropertyList::makeDictionary());
    EXPECT_FALSE(OV::InstallBOM::BOMWithBundle(bundle));

    auto binary = OV::binaryPropertyListData(bom({tool()}));
    // The length is passed along because binary data may hold zero bytes, where a plain C string
    // would end.
    lutest::write_file(b.dir / "BOM.plist", std::string(reinterpret_cast<const char*>(binary->data()), binary->length()));
    auto model = OV::InstallBOM::BOMWithBundle(bundle);
    ASSERT_TRUE(model);
    EXPECT_NE(model->installResources()[0]->expectedID(), 0u);

    // The display form records no identity, so it never validates.
    auto info = OV::InstallBOM::BOMInfoWithBundle(bundle);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->installResources()[0]->expectedID(), 0u);
    EXPECT_FALSE(info->installResources()[0]->validateAndReturnError(nullptr));

    lutest::TempDir elsewhere;
    // This list is a good one, so the refusals below come from the link and not from the content.
    lutest::write_file(elsewhere / "BOM.plist", bom({tool()}).toXML());
    ASSERT_EQ(unlink((b.dir / "BOM.plist").c_str()), 0);
    ASSERT_EQ(symlink((elsewhere / "BOM.plist").c_str(), (b.dir / "BOM.plist").c_str()), 0);
    EXPECT_FALSE(OV::InstallBOM::BOMURLForBundle(bundle));
    EXPECT_FALSE(OV::InstallBOM::BOMDictionaryWithBundle(bundle).isValid());
    EXPECT_FALSE(OV::InstallBOM::BOMWithBundle(bundle));

    // XML is read as well.
    ASSERT_EQ(unlink((b.dir / "BOM.plist").c_str()), 0);
    lutest::write_file(b.dir / "BOM.plist", bom({tool()}).toXML());
    EXPECT_TRUE(OV::InstallBOM::BOMWithBundle(bundle));
}

}  // namespace

namespace {

TEST(InstallBOM, TheApplicationsListPutsTheDeviceHelperSetUidRootInItsFolder)
{
    const char* bin = getenv("LUMIRET_BINARY_DIR");
    if (!bin)
        GTEST_SKIP() << "LUMIRET_BINARY_DIR is not set";
    // The bundle here is the build's own bin folder. The display form is enough, since only the
    // listed values are compared and nothing is validated.
    OV::Bundle bundle(std::string(bin) + "/bin", PropertyList::makeDictionary());
    auto model = OV::InstallBOM::BOMInfoWithBundle(bundle);
    ASSERT_TRUE(model);
    ASSERT_EQ(model->installResources().size(), 1u);
    const auto& helper = *model->installResources()[0];
    EXPECT_EQ(helper.from(), std::string(bin) + "/bin/luhelper");
    EXPECT_EQ(model->defaultLocation(), "/usr/lib/Lumiret");
    EXPECT_EQ(helper.uid(), 0u);
    EXPECT_EQ(helper.gid(), 0u);
    // Set-user-id together with uid 0: the helper runs as root whoever starts it.
    EXPECT_EQ(helper.mask(), 04755u);
    ASSERT_EQ(model->uninstallResources().size(), 1u);
    EXPECT_EQ(model->uninstallResources()[0]->path(), "/usr/lib/Lumiret");
}

}  // namespace
