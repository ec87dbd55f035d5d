#pragma once
// Allocators for the standard containers of the suite: nodes come from Boost.Pool singleton
// pools (one per node size, shared by the whole process, each behind its own lock), so a warm
// container allocates nothing from the heap. The pools never shrink. Any thread.
//
//   std::map<unsigned, CRunInfo*, std::less<>, ZirPoolAllocator<std::pair<const unsigned, CRunInfo*>>>
//   ZirPooledMap<unsigned, CRunInfo*> runInfos;   // the same, shorter

#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <boost/pool/pool_alloc.hpp>

// For node containers (map, set, list): one element per allocation.
template <class T>
using ZirPoolAllocator =
    boost::fast_pool_allocator<T, boost::default_user_allocator_new_delete, std::mutex, 32>;

// For contiguous containers (vector, deque blocks): n elements per allocation.
template <class T>
using ZirArrayPoolAllocator =
    boost::pool_allocator<T, boost::default_user_allocator_new_delete, std::mutex, 32>;

template <class K, class V, class Less = std::less<K>>
using ZirPooledMap = std::map<K, V, Less, ZirPoolAllocator<std::pair<const K, V>>>;

template <class K, class Less = std::less<K>>
using ZirPooledSet = std::set<K, Less, ZirPoolAllocator<K>>;

template <class T>
using ZirPooledList = std::list<T, ZirPoolAllocator<T>>;
