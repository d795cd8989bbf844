#pragma once
// Blocks, for the threads made while it lives, the signals this program takes: they inherit
// the mask, so that SIGUSR1 (the counters) and the signals that end it reach the Modbus
// thread and cut its wait short instead of landing on a helper thread.

#include <pthread.h>

#include <csignal>

class SignalsHeld {
  public:
    SignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : {SIGUSR1, SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, signal);
        pthread_sigmask(SIG_BLOCK, &held, &before);
    }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }

  private:
    sigset_t before{};
};
