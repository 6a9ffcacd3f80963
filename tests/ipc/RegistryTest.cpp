// The server's registry and dispatch, called in process: only whitelisted selectors of registered
// objects (or classes) run, and a message of the wrong shape runs nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "IPCInvoker.h"
#include "IpcTestSupport.h"

namespace {

// Sends hand-built messages to an IPCInvoker and checks both the answer and whether a handler ran.
// A message is an array of class name, identifier, selector and arguments; a null identifier
// addresses the class itself, and null arguments stand for none. The fixture registers one
// Recorder as REC_ID, and call() takes a message through to the returned value. Null is the answer
// of a void method and of a refused call alike, so the tests rely on the Recorder's run counter to
// tell them apart.
IPCValue Message(IPCValue className, IPCValue identifier, IPCValue selector, IPCValue arguments)
{
    return IPCValue(IPCArray{className, identifier, selector, arguments});
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        IPCServerConfig config;
        config.runtimeDir = runtime.path();
        config.allowedPeers = {0};
        if (geteuid() != 0)  // only root makes the user folders
            mkdir((runtime.path() + "/" + std::to_string(getuid())).c_str(), 0700);
        server = IPCInvoker::IPCInvokerWithConnectionName("registry_test", config);
        // A server that could not bind ends the set-up here, with its own error text in the
        // output.
        ASSERT_TRUE(server->isServing()) << server->bindError();
        server->registerInvokeObject(recorder, "REC_ID");
        // The Recorder also offers "secret", which is left out on purpose: a test shows that
        // offering a method does not make it callable.
        for (const char* s : {"ping", "add:to:", "flag:withFlag:", "half:", "echo:"})
            server->registerSelector(recorder, s);
    }
    IPCValue call(IPCValue cls, IPCValue id, IPCValue sel, IPCValue args)
    {
        return server->remoteInvokeWithReturnValue(Message(cls, id, sel, args));
    }

    // Declared before the server, so the folder is removed only after the server has been
    // destroyed.
    TempRuntime runtime;
    // Shared with the server, so the counter can still be read after the object has been
    // unregistered.
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::unique_ptr<IPCInvoker> server;
};

}  // namespace

TEST_F(Registry, WhitelistedMethodsRunAndAnswerByTheirResultType)
{
    EXPECT_EQ(call("Recorder", "REC_ID", "add:to:", IPCArray{IPCValue(2), IPCValue(3)}), IPCValue(5));
    // An integer is accepted where the handler takes a double: 3 / 2 gives 1.5.
    EXPECT_EQ(call("Recorder", "REC_ID", "half:", IPCArray{IPCValue(3)}), IPCValue(1.5));
    EXPECT_EQ(call("Recorder", "REC_ID", "ping", IPCValue()), IPCValue());  // void answers null
    // The handler returns a bool, which is answered as the integer 1.
    EXPECT_EQ(call("Recorder", "REC_ID", "flag:withFlag:", IPCArray{IPCValue("x"), IPCValue(true)}), IPCValue(1));
    EXPECT_EQ(call("Recorder", "REC_ID", "echo:", IPCArray{IPCValue(IPCArray{IPCValue("a")})}),
              IPCValue(IPCArray{IPCValue("a")}));
    // Each of the five calls above ran its handler once, the void one included.
    EXPECT_EQ(recorder->runs, 5);
    // __remoteInvoke: runs the method and drops the result.
    EXPECT_EQ(server->remoteInvoke(Message("Recorder", "REC_ID", "add:to:", IPCArray{IPCValue(1), IPCValue(1)})),
              IPCValue());
    EXPECT_EQ(recorder->runs, 6);
}

TEST_F(Registry, MissingArgumentsAreZeroFalseOrNullAndExtraOnesIgnored)
{
    // The flag is missing and becomes false, which records "sdb1/false".
    call("Recorder", "REC_ID", "flag:withFlag:", IPCArray{IPCValue("sdb1")});
    call("Recorder", "REC_ID", "flag:withFlag:", IPCValue());
    // An explicit null gives the same empty name as a missing argument, and the third argument is
    // dropped: "<null>/true".
    call("Recorder", "REC_ID", "flag:withFlag:", IPCArray{IPCValue(), IPCValue(true), IPCValue("extra")});
    // The second number is missing and counts as 0, so 4 + 0 = 4.
    EXPECT_EQ(call("Recorder", "REC_ID", "add:to:", IPCArray{IPCValue(4)}), IPCValue(4));
    std::vector<std::string> expected{"sdb1/false", "<null>/false", "<null>/true"};
    EXPECT_EQ(recorder->seen, expected);
}

TEST_F(Registry, NothingRunsForWrongShapesTargetsSelectorsOrArgumentKinds)
{
    // The rows built with Message() spoil one part and keep the others valid, so nothing else can
    // be the reason for the refusal. In the last row 1 << 40 does not fit an int; it must be
    // refused, not cut to its low 32 bits, which would be 0.
    const struct {
        const char* what;
        IPCValue message;
    } cases[] = {
        {"three elements", IPCValue(IPCArray{IPCValue("Recorder"), IPCValue("REC_ID"), IPCValue("ping")})},
        {"five elements", IPCValue(IPCArray{IPCValue("Recorder"), IPCValue("REC_ID"), IPCValue("ping"), IPCValue(),
                                            IPCValue()})},
        {"not an array", IPCValue("ping")},
        {"class name not a string", Message(IPCValue(1), "REC_ID", "ping", IPCValue())},
        {"identifier not a string", Message("Recorder", IPCValue(1), "ping", IPCValue())},
        {"arguments not an array", Message("Recorder", "REC_ID", "ping", IPCValue("x"))},
        {"empty class name", Message("", "REC_ID", "ping", IPCValue())},
        {"empty selector", Message("Recorder", "REC_ID", "", IPCValue())},
        {"identifier of an object of another class", Message("Other", "REC_ID", "ping", IPCValue())},
        {"unknown identifier", Message("Recorder", "NOPE", "ping", IPCValue())},
        {"offered but not whitelisted", Message("Recorder", "REC_ID", "secret", IPCValue())},
        {"whitelisted name without a colon", Message("Recorder", "REC_ID", "add:to", IPCValue())},
        {"no identifier and no class wrapper", Message("Recorder", IPCValue(), "ping", IPCValue())},
        {"string for an int", Message("Recorder", "REC_ID", "add:to:", IPCArray{IPCValue("1"), IPCValue(2)})},
        {"int for a string", Message("Recorder", "REC_ID", "flag:withFlag:", IPCArray{IPCValue(1)})},
        {"string for a bool", Message("Recorder", "REC_ID", "flag:withFlag:", IPCArray{IPCValue("a"), IPCValue("yes")})},
        {"int past the int range", Message("Recorder", "REC_ID", "add:to:", IPCArray{IPCValue(1LL << 40)})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server->remoteInvokeWithReturnValue(c.message), IPCValue()) << c.what;
        // The counter is not reset between rows, so after one wrong run the later rows fail too;
        // the first failing row is the one to look at.
        EXPECT_EQ(recorder->runs, 0) << c.what;
    }
}

TEST_F(Registry, UnregisteringUndoesRegistering)
{
    // Takes away a single selector: "half:" still runs and brings the counter to 1, while the
    // "ping" after it leaves it there.
    server->unregisterSelector(recorder, "ping");
    EXPECT_EQ(call("Recorder", "REC_ID", "half:", IPCArray{IPCValue(2.0)}), IPCValue(1.0));
    call("Recorder", "REC_ID", "ping", IPCValue());
    EXPECT_EQ(recorder->runs, 1);
    // Naming the object by its identifier works on the same whitelist as passing the object, so
    // "ping" runs again.
    server->registerSelectorWithIdentifier("REC_ID", "ping");
    call("Recorder", "REC_ID", "ping", IPCValue());
    EXPECT_EQ(recorder->runs, 2);
    server->unregisterSelectorWithIdentifier("REC_ID", "ping");
    call("Recorder", "REC_ID", "ping", IPCValue());
    EXPECT_EQ(recorder->runs, 2);

    server->unregisterInvokeObjectWithIdentifier("REC_ID");
    call("Recorder", "REC_ID", "half:", IPCArray{IPCValue(2.0)});
    EXPECT_EQ(recorder->runs, 2);
    // Registered again it starts with no whitelist; a second registration is ignored.
    server->registerInvokeObject(recorder, "REC_ID");
    // The object already has an identifier, so OTHER_ID never becomes valid. Of the two calls
    // further down only the one to REC_ID runs, which takes the counter from 2 to 3.
    server->registerInvokeObject(recorder, "OTHER_ID");
    call("Recorder", "REC_ID", "half:", IPCArray{IPCValue(2.0)});
    EXPECT_EQ(recorder->runs, 2);
    server->registerSelector(recorder, "half:");
    call("Recorder", "REC_ID", "half:", IPCArray{IPCValue(2.0)});
    call("Recorder", "OTHER_ID", "half:", IPCArray{IPCValue(2.0)});
    EXPECT_EQ(recorder->runs, 3);
    server->unregisterInvokeObject(recorder);
    call("Recorder", "REC_ID", "half:", IPCArray{IPCValue(2.0)});
    EXPECT_EQ(recorder->runs, 3);
}

TEST_F(Registry, ClassMethodsRunWithoutIdentifierOnceWhitelistedForTheClass)
{
    // Never registered as an object. The name given here is the class name that messages must
    // carry.
    auto statics = std::make_shared<Recorder>("Statics");
    EXPECT_EQ(call("Statics", IPCValue(), "add:to:", IPCArray{IPCValue(1), IPCValue(2)}), IPCValue());
    server->registerStaticSelector(statics, "add:to:");
    EXPECT_EQ(call("Statics", IPCValue(), "add:to:", IPCArray{IPCValue(1), IPCValue(2)}), IPCValue(3));
    // The class whitelist goes by selector too: "add:to:" was allowed, "ping" was not, so the
    // counter stays at 1.
    EXPECT_EQ(call("Statics", IPCValue(), "ping", IPCValue()), IPCValue());
    EXPECT_EQ(statics->runs, 1);
    server->unregisterStaticSelector(statics, "add:to:");
    EXPECT_EQ(call("Statics", IPCValue(), "add:to:", IPCArray{IPCValue(1), IPCValue(2)}), IPCValue());
    EXPECT_EQ(statics->runs, 1);
}
