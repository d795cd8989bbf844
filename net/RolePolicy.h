#pragma once
// Which requests a role may have carried out (--roles). The transport asks it with the
// role that a master's certificate names (null: the certificate names none) before a
// request reaches the request processor; a request it refuses is answered with exception
// 01 and never carried out. The rules and their text format belong to the application.

#include <cstddef>
#include <cstdint>

class RolePolicy {
  public:
    virtual ~RolePolicy() = default;
    // pdu: function code and data, length bytes (at least 1).
    [[nodiscard]] virtual bool allows(const char* role, std::uint8_t unitId,
                                      const std::uint8_t pdu[], std::size_t length) const = 0;
};
