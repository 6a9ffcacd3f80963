#pragma once
// Questions to a device that may never answer (a disk that stopped answering, a loop device over a
// file whose FUSE server hangs) are asked away from the caller, who waits a bounded time. The
// asking itself is best done by a child process (AnswerOfChild, AnswerOfProgram: Spawn.h): a process whose thread
// sleeps in the kernel on such a device cannot end, and a child keeps that from being the caller's.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace platform {

class DeviceWaits {
public:
    struct Question {
        std::string key;  // the device and what is asked of it: asked once at a time
        uid_t owner = 0;  // whom it is asked for
        std::chrono::milliseconds limit{5000};
    };
    enum class Outcome {
        Answered,
        TooLate,          // asked (or waited for) and not answered within the limit
        StillUnanswered,  // not asked: the same question, asked earlier, still waits past its limit
        TooManyWaiting,   // not asked: its owner has as many left waiting as allowed
        Cancelled,        // not asked, or no longer waited for: the program is ending
    };

    // An owner with `maxLeftWaiting` questions still unanswered past their limit gets no more
    // asked until one ends; others' questions are asked as before. A caller asking what is being
    // asked already waits for that answer, at most `joinLimit` (and never past the first asker's
    // limit): calls queued behind a device that does not answer do not all wait the full limit.
    explicit DeviceWaits(int maxLeftWaiting, std::chrono::milliseconds joinLimit = std::chrono::milliseconds(250));
    ~DeviceWaits();  // questions still waiting end on their own
    DeviceWaits(const DeviceWaits&) = delete;
    DeviceWaits& operator=(const DeviceWaits&) = delete;

    // Runs `work` on a thread of its own (it must own all it uses) and waits for its answer.
    template <class T>
    Outcome Ask(const Question& question, std::function<T()> work, T* answer)
    {
        std::shared_ptr<const void> given;
        const Outcome outcome = AskErased(
            question, [work = std::move(work)]() -> std::shared_ptr<const void> { return std::make_shared<const T>(work()); },
            &given);
        if (outcome == Outcome::Answered && answer)
            *answer = *static_cast<const T*>(given.get());
        return outcome;
    }

    // Every wait now, and every later question, ends at once unanswered (the program is ending).
    void Cancel();

    // The waits the questions of held devices and of users' files go through (HeldDevice,
    // UserDisks): four left waiting per owner.
    static DeviceWaits& Shared();

private:
    Outcome AskErased(const Question& question, std::function<std::shared_ptr<const void>()> work,
                      std::shared_ptr<const void>* answer);
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace platform
