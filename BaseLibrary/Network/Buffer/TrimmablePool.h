#pragma once
// A Boost.Pool fixed-size pool that can give memory back while in use: Trim releases every block
// of the pool whose chunks are all free, and lets the next growth start small again. Boost's own
// release_memory needs an ordered pool, which would make every free cost a walk of the free
// list; here the cost is paid only when a trim runs (after a quiet period), sorting the free
// chunks once. Not thread-safe, like boost::pool: its owner locks it.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

#include <boost/pool/pool.hpp>

class CTrimmablePool : public boost::pool<>
{
public:
    CTrimmablePool(size_type chunkSize, size_type firstBlockChunks) : boost::pool<>(chunkSize, firstBlockChunks) {}

    // Releases the blocks that hold no chunk in use; returns the bytes given back.
    std::size_t Trim()
    {
        const size_type partition = alloc_size();
        std::vector<char*> free;
        for (void* chunk = this->first; chunk != nullptr; chunk = nextof(chunk))
            free.push_back(static_cast<char*>(chunk));
        std::sort(free.begin(), free.end(), std::less<char*>());

        std::size_t released = 0;
        std::vector<std::pair<char*, char*>> gone;  // chunk ranges of the released blocks
        boost::details::PODptr<size_type> previous;
        boost::details::PODptr<size_type> block = this->list;
        while (block.valid())
        {
            const boost::details::PODptr<size_type> next = block.next();
            const auto from = std::lower_bound(free.begin(), free.end(), block.begin(), std::less<char*>());
            const auto to = std::lower_bound(from, free.end(), block.end(), std::less<char*>());
            const std::size_t chunks = static_cast<std::size_t>(block.end() - block.begin()) / partition;
            if (static_cast<std::size_t>(to - from) == chunks)
            {
                if (previous.valid())
                    previous.next(next);
                else
                    this->list = next;
                gone.emplace_back(block.begin(), block.end());
                released += block.total_size();
                boost::default_user_allocator_new_delete::free(block.begin());
            }
            else
            {
                previous = block;
            }
            block = next;
        }
        if (released == 0)
            return 0;
        // The free list keeps only chunks of the blocks that stay.
        std::sort(gone.begin(), gone.end());
        this->first = nullptr;
        for (char* chunk : free)
        {
            // The first released range that starts after the chunk; the one before may hold it.
            auto it = std::upper_bound(gone.begin(), gone.end(), chunk,
                                       [](char* c, const std::pair<char*, char*>& r) { return std::less<char*>()(c, r.first); });
            const bool inGone = it != gone.begin() && chunk >= std::prev(it)->first && chunk < std::prev(it)->second;
            if (inGone)
                continue;
            nextof(chunk) = this->first;
            this->first = chunk;
        }
        this->next_size = this->start_size;
        return released;
    }
};
