// kelvro_reference_server: the yardstick of the load benchmark. A MODBUS/TCP server as a
// C developer writes it on libmodbus: one thread, one select over the listening socket and
// up to 32 connections, modbus_receive and modbus_reply on a mapping of 65536 holding
// registers (zeroed). It prints nothing per request.
//
// Usage: kelvro_reference_server PORT   (listens on 127.0.0.1 only; stop it with SIGTERM)

#include <modbus.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static constexpr int MAX_CONNECTIONS = 32;
static constexpr int HOLDING_REGISTERS = 65536;

int main(int argc, char** argv) {
    char* end = nullptr;
    const long port = argc == 2 ? std::strtol(argv[1], &end, 10) : 0;
    if (argc != 2 || *end != '\0' || port < 1 || port > 65535) {
        std::fprintf(stderr, "Usage: %s PORT\n", argc > 0 ? argv[0] : "kelvro_reference_server");
        return 1;
    }

    modbus_t* ctx = modbus_new_tcp("127.0.0.1", static_cast<int>(port));
    if (ctx == nullptr) {
        std::fprintf(stderr, "modbus_new_tcp: %s\n", modbus_strerror(errno));
        return 1;
    }
    modbus_mapping_t* mapping = modbus_mapping_new(0, 0, HOLDING_REGISTERS, 0);
    if (mapping == nullptr) {
        std::fprintf(stderr, "modbus_mapping_new: %s\n", modbus_strerror(errno));
        modbus_free(ctx);
        return 1;
    }
    const int server = modbus_tcp_listen(ctx, MAX_CONNECTIONS);
    if (server == -1 || server >= FD_SETSIZE) {
        std::fprintf(stderr, "modbus_tcp_listen: %s\n", modbus_strerror(errno));
        modbus_mapping_free(mapping);
        modbus_free(ctx);
        return 1;
    }

    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    fd_set watched;
    FD_ZERO(&watched);
    FD_SET(server, &watched);
    int highest = server;
    int connections = 0;

    for (;;) {
        fd_set readable = watched;
        if (select(highest + 1, &readable, nullptr, nullptr, nullptr) == -1) {
            if (errno == EINTR) {
                continue;
            }
            std::fprintf(stderr, "select: %s\n", std::strerror(errno));
            break;
        }
        for (int fd = 0; fd <= highest; ++fd) {
            if (!FD_ISSET(fd, &readable)) {
                continue;
            }
            if (fd == server) {
                const int connection = accept(server, nullptr, nullptr);
                if (connection == -1) {
                    continue;
                }
                if (connection >= FD_SETSIZE) {
                    close(connection);
                    continue;
                }
                FD_SET(connection, &watched);
                highest = connection > highest ? connection : highest;
                // With every connection slot taken, further masters wait in the backlog.
                if (++connections == MAX_CONNECTIONS) {
                    FD_CLR(server, &watched);
                }
                continue;
            }
            modbus_set_socket(ctx, fd);
            const int length = modbus_receive(ctx, query);
            if (length > 0) {
                modbus_reply(ctx, query, length, mapping);
            } else if (length == -1) {
                // The master closed the connection, or sent something unusable.
                close(fd);
                FD_CLR(fd, &watched);
                if (connections-- == MAX_CONNECTIONS) {
                    FD_SET(server, &watched);
                }
                while (highest > server && !FD_ISSET(highest, &watched)) {
                    --highest;
                }
            }
        }
    }

    close(server);
    modbus_mapping_free(mapping);
    modbus_free(ctx);
    return 1;
}
