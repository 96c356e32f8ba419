/*
 * Copies a principal's kind, which of its three detail parts are present and the app part's
 * workload-group labels and hashes into a shape, then returns the shape check's result.
 */
#include "api/backend/principal_validation.h"

#include "api/backend/principal.h"

namespace corvane::backend {

MaybeError ValidatePrincipal(const Principal& p) {
  PrincipalShape shape;
  shape.Type = p.Type;
  shape.HasApp = p.App.has_value();
  shape.HasUser = p.User.has_value();
  shape.HasExternal = p.External.has_value();
  // Without an app part the workload-group fields keep the shape's initial values.
  if (p.App) {
    shape.WorkloadGroupLabel = p.App->WorkloadGroupLabel;
    shape.WorkloadGroupHash = p.App->WorkloadGroupHash;
    shape.WorkloadGroupSetLabel = p.App->WorkloadGroupSetLabel;
    shape.WorkloadGroupSetHash = p.App->WorkloadGroupSetHash;
  }
  return ValidatePrincipalShape(shape);
}

}  // namespace corvane::backend
