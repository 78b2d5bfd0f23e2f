// RefPtr: the owning pointer of the platform services' reference-counted
// objects (wire messages, storages). The same type as the base runtime's
// scoped_refptr; see base/memory/ref_counted.h for the counting rules.
#ifndef MIRAVA_BASE_CORE_REF_PTR_H_
#define MIRAVA_BASE_CORE_REF_PTR_H_

#include "base/memory/ref_counted.h"
#include "base/memory/scoped_refptr.h"

namespace mirava {

template <class T>
using RefPtr = base::scoped_refptr<T>;

}  // namespace mirava

#endif  // MIRAVA_BASE_CORE_REF_PTR_H_
