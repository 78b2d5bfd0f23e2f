// StateMachineDelegate: the component that a StateMachine drives (an audio
// player or recorder).
#ifndef MIRAVA_BASE_STATE_MACHINE_STATE_MACHINE_DELEGATE_H_
#define MIRAVA_BASE_STATE_MACHINE_STATE_MACHINE_DELEGATE_H_

namespace mirava {

// Each operation begins the component's asynchronous work and returns at
// once; when the work has finished, the component posts the matching report
// (StateMachine::OnStartCompleted, OnRestartCompleted or OnStopCompleted) to
// the main queue. The machine calls these on the main thread and holds the
// delegate weakly: the owner keeps it alive as long as the machine.
class StateMachineDelegate {
 public:
  virtual ~StateMachineDelegate() = default;

  virtual void OnStart() = 0;
  virtual void OnRestart() = 0;
  virtual void OnStop() = 0;
};

}  // namespace mirava

#endif  // MIRAVA_BASE_STATE_MACHINE_STATE_MACHINE_DELEGATE_H_
