/*
 * Instantiates PlainSession::link here, matching its extern template declaration, so that it
 * compiles separately.
 */
#include "online/relay_plain.h"

namespace qv::online::relay {

template Status PlainSession::link(LinkInputs in);

}  // namespace qv::online::relay
