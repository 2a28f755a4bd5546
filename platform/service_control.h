// Stop requests from the service manager or the terminal.
#pragma once

namespace platform {

/// Blocks SIGTERM, SIGINT, SIGPWR and SIGUSR1 in the calling thread and in every thread
/// it creates afterwards, so that only WaitForControlSignal() receives them. Call first
/// thing in main.
void BlockControlSignals();
/// Waits for one of those signals and returns its number.
int WaitForControlSignal();
/// True for the signals that ask the service to stop (SIGTERM, SIGINT, SIGPWR).
bool IsStopSignal(int signal);

}  // namespace platform
