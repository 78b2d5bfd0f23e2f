#include "base/task/task_runner.h"

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/sequenced_task_runner_handle.h"

namespace base {

namespace {

// Carries a task to its runner and the reply back to the posting sequence.
// Move-only; whichever copy still holds an unrun reply when it is destroyed
// makes sure the reply dies on the reply sequence.
class PostTaskAndReplyRelay {
 public:
  PostTaskAndReplyRelay(const Location& from_here,
                        OneShotClosure task,
                        OneShotClosure reply,
                        scoped_refptr<SequencedTaskRunner> reply_task_runner)
      : from_here_(from_here),
        task_(std::move(task)),
        reply_(std::move(reply)),
        reply_task_runner_(std::move(reply_task_runner)) {}
  PostTaskAndReplyRelay(PostTaskAndReplyRelay&&) noexcept = default;
  PostTaskAndReplyRelay& operator=(PostTaskAndReplyRelay&&) = delete;
  PostTaskAndReplyRelay(const PostTaskAndReplyRelay&) = delete;

  ~PostTaskAndReplyRelay() {
    if (!reply_ || reply_task_runner_->RunsTasksInCurrentSequence())
      return;
    // The reply may hold objects that belong to its sequence.
    auto* reply = new OneShotClosure(std::move(reply_));
    if (!reply_task_runner_->DeleteSoon(from_here_, reply))
      delete reply;  // That sequence is gone; nothing there can race with this.
  }

  // On the destination runner.
  static void RunTaskAndPostReply(PostTaskAndReplyRelay relay) {
    std::move(relay.task_).Run();
    const scoped_refptr<SequencedTaskRunner> reply_task_runner = relay.reply_task_runner_;
    const Location from_here = relay.from_here_;
    reply_task_runner->PostTask(from_here,
                                BindOnce(&PostTaskAndReplyRelay::RunReply, std::move(relay)));
  }

 private:
  // On the reply sequence.
  static void RunReply(PostTaskAndReplyRelay relay) { std::move(relay.reply_).Run(); }

  Location from_here_;
  OneShotClosure task_;
  OneShotClosure reply_;
  scoped_refptr<SequencedTaskRunner> reply_task_runner_;
};

}  // namespace

bool TaskRunner::PostTask(const Location& from_here, OneShotClosure task) {
  return PostDelayedTask(from_here, std::move(task), TimeDelta());
}

bool TaskRunner::PostTaskAndReply(const Location& from_here,
                                  OneShotClosure task,
                                  OneShotClosure reply) {
  CHECK(SequencedTaskRunnerHandle::IsSet())
      << "PostTaskAndReply from a thread without a sequenced task runner, at "
      << from_here.ToString();
  CHECK(task && reply) << "PostTaskAndReply needs a task and a reply";
  return PostTask(from_here,
                  BindOnce(&PostTaskAndReplyRelay::RunTaskAndPostReply,
                           PostTaskAndReplyRelay(from_here, std::move(task), std::move(reply),
                                                 SequencedTaskRunnerHandle::Get())));
}

void TaskRunner::OnDestruct() const {
  delete this;
}

}  // namespace base
