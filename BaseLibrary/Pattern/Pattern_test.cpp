/*
 * Checks command lookup, the two ways of running commands, and the counting done by CRefPtr. The
 * command tests share one scheme: a recording command writes one entry to an EventLog when it runs
 * and another when it is destroyed, so comparing the log shows order, omissions and repeats at
 * once. The log is declared before the list or queue that uses it, since destroying either one can
 * still add entries. CRefPtr is tested against a plain counter instead.
 */
#include "BaseLibrary/Pattern/CommandFactory.h"
#include "BaseLibrary/Pattern/CommandProcess.h"
#include "BaseLibrary/Pattern/CommandQueueThread.h"
#include "BaseLibrary/Pattern/RefPtr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Records what happens to each invocation: "run:<text>" and "end:<text>".
struct EventLog
{
    std::mutex lock;
    std::vector<std::string> events;
    void Add(std::string e)
    {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(std::move(e));
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> guard(lock);
        // Returns a copy and leaves the log as it is, so a later call sees all entries since the
        // start of the test.
        return events;
    }
};

class CRecordingCommand : public CCommand
{
public:
    CRecordingCommand(EventLog& log, std::string text, std::function<void()> onRun = {})
        : m_log(log), m_text(std::move(text)), m_onRun(std::move(onRun)) {}
    bool DoProcess() override
    {
        m_log.Add("run:" + m_text);
        if (m_onRun)
            m_onRun();
        return true;
    }
    bool Destroy() override
    {
        m_log.Add("end:" + m_text);
        // Requires an object made with new; the entry is written first because m_text goes away
        // with the object.
        delete this;
        return true;
    }
    CCommand* Clone(const char* text, std::size_t length) override
    {
        // The clone writes to the same log but gets no onRun, so only a command built directly by
        // a test can have a side effect.
        return new CRecordingCommand(m_log, std::string(text, length));
    }

private:
    EventLog& m_log;
    std::string m_text;
    std::function<void()> m_onRun;
};

// Prototype that is never destroyed through Destroy (the factory deletes it).
class CPrototype : public CRecordingCommand
{
public:
    using CRecordingCommand::CRecordingCommand;
};
} // namespace

TEST(CommandFactory, NamesMatchExactlyUpToTheFirstSeparator)
{
    EventLog log;
    CCommandFactory factory;
    ASSERT_TRUE(factory.AddCommand("flush", std::make_unique<CPrototype>(log, "proto")));
    // The longest name allowed; the 256-character case below is one over the limit and must give
    // null.
    const std::string name255(255, 'n');
    ASSERT_TRUE(factory.AddCommand(name255.c_str(), std::make_unique<CPrototype>(log, "proto")));

    struct Case
    {
        std::string text;
        bool made;
    } cases[] = {
        {"flush", true},          {"flush now", true}, {"flush\tnow", true}, {"flush\nnow", true},
        {"Flush", false},         {" flush", false},   {"flushnow", false},  {"flus", false},
        {"", false},              {name255, true},     {name255 + " arg", true},
        {std::string(256, 'n'), false},
    };
    for (const Case& c : cases)
    {
        CCommand* command = factory.Create(c.text.data(), c.text.size());
        EXPECT_EQ(command != nullptr, c.made) << '"' << c.text << '"';
        if (command != nullptr)
        {
            // The invocation gets the full text, arguments included.
            command->DoProcess();
            // The log grows from case to case, so only its last entry belongs to this run.
            EXPECT_EQ(log.Take().back(), "run:" + c.text);
            command->Destroy();
        }
    }
}

TEST(CommandFactory, LengthAndZeroByteEndTheName)
{
    EventLog log;
    CCommandFactory factory;
    ASSERT_TRUE(factory.AddCommand("flush", std::make_unique<CPrototype>(log, "proto")));
    const char text[] = "flush\0ignored";
    // Passes 13 bytes, without the closing zero; the name still ends at the embedded zero after
    // five characters.
    CCommand* command = factory.Create(text, sizeof(text) - 1);
    ASSERT_NE(command, nullptr);
    command->Destroy();
    // Length 5 cuts the text down to the registered name, while length 4 further below leaves
    // "flus", which matches nothing.
    command = factory.Create("flushing", 5);
    ASSERT_NE(command, nullptr);
    command->Destroy();
    EXPECT_EQ(factory.Create("flush", 4), nullptr);
    EXPECT_EQ(factory.Create(nullptr, 5), nullptr);
}

TEST(CommandFactory, FirstRegistrationWinsAndMissingPrototypeIsRefused)
{
    EventLog first, second;
    CCommandFactory factory;
    EXPECT_FALSE(factory.AddCommand("flush", nullptr));
    ASSERT_TRUE(factory.AddCommand("flush", std::make_unique<CPrototype>(first, "p1")));
    ASSERT_TRUE(factory.AddCommand("flush", std::make_unique<CPrototype>(second, "p2")));
    CCommand* command = factory.Create("flush", 5);
    ASSERT_NE(command, nullptr);
    command->DoProcess();
    command->Destroy();
    // One run and one end entry, both from the clone; deleting a prototype writes nothing.
    EXPECT_EQ(first.Take().size(), 2u);
    EXPECT_TRUE(second.Take().empty());
    // The duplicate is stored and counted too, although Create stops at the first match and does
    // not reach it.
    EXPECT_EQ(factory.GetCount(), 2u);
    EXPECT_STREQ(factory.GetName(0), "flush");
    EXPECT_EQ(factory.GetName(2), nullptr);
}

TEST(CommandProcess, RunsAllThenDestroysAllAndLaterAdditionsWaitForTheNextPass)
{
    EventLog log;
    CCommandProcess list;
    // The first command adds another while the pass runs: it must wait for the next pass.
    list.Add(new CRecordingCommand(log, "a", [&] { list.Add(new CRecordingCommand(log, "late")); }));
    list.Add(new CRecordingCommand(log, "b"));
    list.Add(nullptr);
    EXPECT_EQ(list.GetCount(), 2u);

    list.ProcessAll();
    // Both commands run before either is destroyed, unlike in the queue thread, which ends each
    // command before it takes the next.
    EXPECT_EQ(log.Take(), (std::vector<std::string>{"run:a", "run:b", "end:a", "end:b"}));
    EXPECT_EQ(list.GetCount(), 1u);

    list.ProcessAll();
    // Four entries from the first pass plus the run and end of "late".
    EXPECT_EQ(log.Take().size(), 6u);
    EXPECT_EQ(list.GetCount(), 0u);
}

TEST(CommandProcess, DestroyingTheListDestroysWaitingCommandsUnrun)
{
    EventLog log;
    {
        CCommandProcess list;
        list.Add(new CRecordingCommand(log, "a"));
        list.Add(new CRecordingCommand(log, "b"));
    }
    EXPECT_EQ(log.Take(), (std::vector<std::string>{"end:a", "end:b"}));
}

TEST(CommandProcess, CommandsAddedFromManyThreadsAllRunOnce)
{
    EventLog log;
    CCommandProcess list;
    std::vector<std::thread> adders;
    for (int t = 0; t < 4; ++t)
        adders.emplace_back([&, t] {
            // The texts are 0 to 49, 100 to 149 and so on up to 349, so no two commands share one.
            for (int i = 0; i < 50; ++i)
                list.Add(new CRecordingCommand(log, std::to_string(t * 100 + i)));
        });
    std::atomic<bool> done{false};
    std::thread runner([&] {
        while (!done.load())
            list.ProcessAll();
        // A command can arrive after the loop's last ProcessAll took the list and before done is
        // seen; this closing pass picks it up.
        list.ProcessAll();
    });
    for (std::thread& t : adders)
        t.join();
    // Set only after the joins, so the closing pass of the runner finds every command already
    // added.
    done.store(true);
    runner.join();
    std::size_t runs = 0;
    // Searching backwards from position 0 tests for the prefix only, and a match adds 1.
    for (const std::string& e : log.Take())
        runs += e.rfind("run:", 0) == 0;
    // Four threads with 50 commands each.
    EXPECT_EQ(runs, 200u);
}

TEST(CommandQueueThread, RunsHandedCommandsInOrderAndStops)
{
    EventLog log;
    CCommandQueueThread queue(0x7FFFFFFF);
    ASSERT_TRUE(queue.IsValid());
    ASSERT_TRUE(queue.Start());
    for (const char* text : {"1", "2", "3"})
        ASSERT_TRUE(queue.Add(new CRecordingCommand(log, text)));

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Six entries mean that three commands have run and ended; the deadline keeps a stalled thread
    // from hanging the test.
    while (log.Take().size() < 6 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(log.Take(), (std::vector<std::string>{"run:1", "end:1", "run:2", "end:2", "run:3", "end:3"}));

    queue.Stop();
    ASSERT_TRUE(queue.WaitFor(5000));
    EXPECT_EQ(queue.ExitCode(), 0u);
    CRecordingCommand* refused = new CRecordingCommand(log, "after stop");
    EXPECT_FALSE(queue.Add(refused));
    // The refused command still belongs to the caller, so the test has to end it.
    refused->Destroy();
}

TEST(CommandQueueThread, LimitAndValidityAndUnrunCommandsAtDestruction)
{
    EventLog log;
    EXPECT_FALSE(CCommandQueueThread(0).IsValid());
    {
        CCommandQueueThread queue(2);   // never started: commands only wait
        ASSERT_TRUE(queue.Add(new CRecordingCommand(log, "a")));
        ASSERT_TRUE(queue.Add(new CRecordingCommand(log, "b")));
        CRecordingCommand* third = new CRecordingCommand(log, "c");
        EXPECT_FALSE(queue.Add(third));
        EXPECT_FALSE(queue.Add(nullptr));
        EXPECT_EQ(queue.GetCount(), 2u);
        third->Destroy();
    }
    // "c" comes first because the test ends it inside the scope; "a" and "b" follow from the
    // queue's destructor.
    EXPECT_EQ(log.Take(), (std::vector<std::string>{"end:c", "end:a", "end:b"}));
}

namespace
{
// Counts like a session: AddRef/Release only change the number.
struct CCounted
{
    long count = 0;
    long AddRef() { return ++count; }
    // Reaching zero deletes nothing, so the test can read the count of its stack object after the
    // last holder is gone.
    long Release() { return --count; }
};
} // namespace

TEST(RefPtr, EachHolderGivesBackExactlyTheReferenceItHolds)
{
    CCounted object;
    {
        CRefPtr<CCounted> first(&object);
        EXPECT_EQ(object.count, 1);
        CRefPtr<CCounted> copy = first;   // a second reference
        EXPECT_EQ(object.count, 2);
        CRefPtr<CCounted> moved = std::move(copy);   // handed over, not taken again
        EXPECT_EQ(object.count, 2);
        EXPECT_EQ(copy, nullptr);
        moved = first;   // assigning over a holder gives its old reference back first
        // The count rises to 3 for the temporary copy, then falls to 2 when the old reference,
        // swapped into that copy, is released.
        EXPECT_EQ(object.count, 2);
        moved.reset();
        EXPECT_EQ(object.count, 1);
        EXPECT_EQ(first.get(), &object);
    }
    EXPECT_EQ(object.count, 0);

    // Adopt takes over a reference counted already; Detach hands it out again.
    object.count = 1;
    {
        CRefPtr<CCounted> adopted = CRefPtr<CCounted>::Adopt(&object);
        EXPECT_EQ(object.count, 1);
        CCounted* out = adopted.Detach();
        EXPECT_EQ(out, &object);
        EXPECT_FALSE(adopted);
    }
    // Still 1, because the holder was empty after Detach and its destructor released nothing.
    EXPECT_EQ(object.count, 1);

    // Null holds nothing and counts nothing.
    CRefPtr<CCounted> empty(static_cast<CCounted*>(nullptr));
    CRefPtr<CCounted> emptyCopy = empty;
    EXPECT_FALSE(emptyCopy);
}
