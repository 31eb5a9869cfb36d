// A copy of the editor bundle without its layout file: the factory logs and
// hands out nothing. Its own executable, since a process can load only one
// bundle that defines the editor's classes.
#import "EditorTestSupport.h"
#include "PlatformCallLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Everything written to stderr (where NSLog goes) while `body` runs.
template <typename Body>
std::string CaptureStderr(Body body)
{
    fflush(stderr);
    char path[] = "/tmp/tarnby-stderr-XXXXXX";
    int file = mkstemp(path);
    int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    body();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    return text.str();
}

TEST(ViewFactoryWithoutLayout, LogsAndReturnsNil)
{
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    fs::path copy = fs::temp_directory_path() / ("tarnby-no-layout-" + std::to_string(getpid()));
    fs::path bundle = copy / "Tarnby_ViewFactory.bundle";
    fs::create_directories(copy);
    fs::copy(ViewBundlePath(), bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ASSERT_TRUE(fs::remove(bundle / "Contents" / "Resources" / "Tarnby_UIView.xib"));

    // The unit first: the copy lies outside the tree that its run path
    // names, and finds the framework libraries because the unit (as any
    // host's units) has loaded them.
    TarnbyUnit unit;
    Class factoryClass = LoadFactoryClass(bundle.string(), "Tarnby_ViewFactory");
    ASSERT_TRUE(factoryClass != Nil);
    id factory = [[[factoryClass alloc] init] autorelease];
    PlatformCallLog::reset();
    NSView* view = reinterpret_cast<NSView*>(1);
    std::string logged =
        CaptureStderr([&] { view = [factory uiViewForAudioUnit:unit.unit() withSize:NSMakeSize(10, 10)]; });

    EXPECT_TRUE(view == nil);
    EXPECT_NE(std::string::npos, logged.find("Unable to load nib for view.\n")) << logged;
    EXPECT_TRUE(PlatformCallLog::calls().empty()) << "nothing is registered without a view";
    EXPECT_TRUE([factory valueForKey:@"uiFreshlyLoadedView"] == nil);

    fs::remove_all(copy);
    [pool release];
}

}  // namespace
