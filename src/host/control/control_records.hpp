#pragma once

// The control pipe's client side is public, for the processes that talk to a host.
#include "corvane/host/control_records.hpp"
