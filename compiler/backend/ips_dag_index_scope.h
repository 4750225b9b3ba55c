// Owns an index the IPS DAG's conflict rules consult and shows it to them through one of the
// DAG's fields while the scope lives; outside it the field is null and the rules walk the
// tables and the placed instructions themselves.
#pragma once

#include <memory>
#include <utility>

#include "compiler/backend/scm_scheduler_IPS_exc.h"

template <typename Index, Index* DAG_tag::*Field>
class IpsDagIndexScope {
public:
    template <typename... Arguments>
    explicit IpsDagIndexScope(DAG_tag* pDag, Arguments&&... arguments)
        : dag_(pDag), index_(std::make_unique<Index>(std::forward<Arguments>(arguments)...)) {
        dag_->*Field = index_.get();
    }
    ~IpsDagIndexScope() { dag_->*Field = nullptr; }
    IpsDagIndexScope(const IpsDagIndexScope&) = delete;
    IpsDagIndexScope& operator=(const IpsDagIndexScope&) = delete;

private:
    DAG_tag* dag_;
    std::unique_ptr<Index> index_;
};
