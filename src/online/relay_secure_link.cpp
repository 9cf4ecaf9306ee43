/*
 * Instantiates SecureSession::link here, matching its extern template declaration, so that it
 * compiles separately.
 */
#include "online/relay_secure.h"

namespace qv::online::relay {

template Status SecureSession::link(LinkInputs in);

}  // namespace qv::online::relay
