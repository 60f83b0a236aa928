/*
 * Storage for GatewayTest's suite-wide pool, simulator and start flag, all set by SetUpTestSuite.
 */
#include "tunnel/TlsTestSupport.h"

namespace tlstest {

OrvelSocket::CIOPool* GatewayTest::pool_ = nullptr;
testsupport::GatewaySimulator* GatewayTest::sim_ = nullptr;
bool GatewayTest::simStarted_ = false;

}  // namespace tlstest
