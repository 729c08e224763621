// The transaction log double of mocks_logs.h: its collection and writes (their recorders and
// mocked methods), its constructor, destructor and both forms, compiled once.
#include "pkg/dal/mgo/mocks_logs.h"

namespace kova::dal::mgo {

MockTransactionLogsWrites::MockTransactionLogsWrites() = default;
MockTransactionLogsWrites::~MockTransactionLogsWrites() = default;

}  // namespace kova::dal::mgo

KOVA_MOCK_DOUBLE(MockTransactionLogsRepository, KOVA_TRANSACTION_LOGS_WRITE_MOCKS);
