#pragma once
// One beginAccess/endAccess bracket around the data operations of a request. Opening it
// hands the table the server's request record; leaving the scope closes it, on every
// path out of a request handler, so a refused request still closes what it opened.

#include "table/MbusDataTableInterface.h"
#include "table/RequestContext.h"

class AccessBracket {
  public:
    AccessBracket(MbusDataTableInterface* table, const RequestContext* context) : table_(table) {
        table_->beginAccess();
        table_->requestContext = context;
    }
    ~AccessBracket() { table_->endAccess(); }
    AccessBracket(const AccessBracket&) = delete;
    AccessBracket& operator=(const AccessBracket&) = delete;

  private:
    MbusDataTableInterface* table_;
};
