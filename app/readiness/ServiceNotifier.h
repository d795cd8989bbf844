#pragma once
// Tells the service manager that started kelvro how it is doing, by the sd_notify datagram
// protocol: "VARIABLE=value" lines in one datagram to the Unix socket that NOTIFY_SOCKET
// names (a path, or an abstract name written with a leading '@'). Written by hand: one
// sendto does not justify a library that every user of the program would then need.

#include <string>

class ServiceNotifier {
  public:
    // Sends message (e.g. "READY=1\nSTATUS=...") once. Without NOTIFY_SOCKET nothing is
    // sent, so that the same options work outside a service manager. Returns "" when sent
    // or not asked for, else what failed, naming the socket.
    [[nodiscard]] static std::string notify(const std::string& message);
};
