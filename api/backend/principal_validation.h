// The record-level check of a principal: its kind must match the detail it carries.
#pragma once

#include "api/backend/validators.h"

namespace corvane::backend {

class Principal;

// Fills the shape the principal check reads and runs it.
MaybeError ValidatePrincipal(const Principal& p);

}  // namespace corvane::backend
