#pragma once
// castellan's session policies: each dispatch they make is given castellan's context (pooled
// as every dispatch, CPoolDispatchFactory).

#include <new>

#include "BaseLibrary/Network/Session/DispatchFactory.h"
#include "BaseLibrary/Network/Session/SessionPolicy.h"

class CCastellanContext;

// A complete session policy whose dispatches are TDispatch (constructible from CSession& and
// CCastellanContext&) on `context`, which must outlive them; null when memory ran out.
template <class TDispatch>
[[nodiscard]] CSessionPolicy* CreateCastellanPolicy(CCastellanContext& context)
{
    return CSessionPolicy::Create(new (std::nothrow) CPoolDispatchFactory<TDispatch, CCastellanContext>(context));
}
