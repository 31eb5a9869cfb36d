// NSRunLoop driving the CF run loop through the glue: what is scheduled on
// the CF loop in its default mode runs while NSRunLoop runs its default
// mode, on the loop's own thread, and at no other time.
#import <Foundation/Foundation.h>
#include <AppKitGlue.h>
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>
#include <thread>

namespace {

struct Performed {
    std::atomic<int> count{0};
    pthread_t thread{};
};

void Perform(void* info)
{
    Performed* performed = static_cast<Performed*>(info);
    performed->thread = pthread_self();
    ++performed->count;
}

void Fire(CFRunLoopTimerRef, void* info) { Perform(info); }

// Runs NSRunLoop in `mode` until done() or a generous deadline.
template <typename Done>
bool RunUntil(NSString* mode, Done done, double seconds = 10.0)
{
    NSDate* deadline = [NSDate dateWithTimeIntervalSinceNow:seconds];
    while (!done() && [deadline timeIntervalSinceNow] > 0) {
        NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
        [[NSRunLoop currentRunLoop] runMode:mode beforeDate:[NSDate dateWithTimeIntervalSinceNow:0.01]];
        [pool release];
    }
    return done();
}

// Lets NSRunLoop really run `mode` once: a timer of its own in that mode
// ends the wait.
void RunModeOnce(NSString* mode)
{
    NSTimer* timer = [NSTimer timerWithTimeInterval:0.05
                                             target:[NSNull null]
                                           selector:@selector(description)
                                           userInfo:nil
                                            repeats:NO];
    [[NSRunLoop currentRunLoop] addTimer:timer forMode:mode];
    [[NSRunLoop currentRunLoop] runMode:mode beforeDate:[NSDate dateWithTimeIntervalSinceNow:5.0]];
    [timer invalidate];
}

class AppKitGlue : public testing::Test {
protected:
    void SetUp() override
    {
        mPool = [[NSAutoreleasePool alloc] init];
        CFRunLoopSourceContext context{};
        context.info = &mPerformed;
        context.perform = Perform;
        mSource = CFRunLoopSourceCreate(nullptr, 0, &context);
        CFRunLoopAddSource(CFRunLoopGetCurrent(), mSource, kCFRunLoopDefaultMode);
        CFRunLoopAttachToNSRunLoop();
    }
    void TearDown() override
    {
        CFRunLoopDetachFromNSRunLoop();
        CFRunLoopSourceInvalidate(mSource);
        CFRelease(mSource);
        [mPool release];
    }

    Performed mPerformed;
    CFRunLoopSourceRef mSource = nullptr;

private:
    NSAutoreleasePool* mPool = nil;
};

TEST_F(AppKitGlue, SourceSignalledFromAnotherThreadRunsOnTheLoopsThread)
{
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    std::thread poster([&] {
        CFRunLoopSourceSignal(mSource);
        CFRunLoopWakeUp(loop);
    });
    poster.join();
    EXPECT_TRUE(RunUntil(NSDefaultRunLoopMode, [&] { return mPerformed.count > 0; }));
    EXPECT_EQ(1, mPerformed.count);
    EXPECT_TRUE(pthread_equal(pthread_self(), mPerformed.thread));
}

TEST_F(AppKitGlue, NothingRunsWhileNSRunLoopRunsAnotherMode)
{
    CFRunLoopSourceSignal(mSource);
    CFRunLoopWakeUp(CFRunLoopGetCurrent());
    RunModeOnce(@"TarnbyModalMode");
    EXPECT_EQ(0, mPerformed.count);
    EXPECT_TRUE(RunUntil(NSDefaultRunLoopMode, [&] { return mPerformed.count > 0; }));
}

TEST_F(AppKitGlue, DueTimerFires)
{
    Performed fired;
    CFRunLoopTimerContext context{};
    context.info = &fired;
    CFRunLoopTimerRef timer = CFRunLoopTimerCreate(nullptr, CFAbsoluteTimeGetCurrent() + 0.02, 0, 0, 0, Fire, &context);
    CFRunLoopAddTimer(CFRunLoopGetCurrent(), timer, kCFRunLoopDefaultMode);
    EXPECT_TRUE(RunUntil(NSDefaultRunLoopMode, [&] { return fired.count > 0; }));
    CFRunLoopTimerInvalidate(timer);
    CFRelease(timer);
}

TEST_F(AppKitGlue, DetachedLoopIsNotDrivenAndAttachingAgainResumes)
{
    CFRunLoopDetachFromNSRunLoop();
    CFRunLoopSourceSignal(mSource);
    CFRunLoopWakeUp(CFRunLoopGetCurrent());
    RunModeOnce(NSDefaultRunLoopMode);
    EXPECT_EQ(0, mPerformed.count);

    // Attaching twice is the same as once.
    CFRunLoopAttachToNSRunLoop();
    CFRunLoopAttachToNSRunLoop();
    EXPECT_TRUE(RunUntil(NSDefaultRunLoopMode, [&] { return mPerformed.count > 0; }));
    RunModeOnce(NSDefaultRunLoopMode);
    EXPECT_EQ(1, mPerformed.count);
}

} // namespace
