// ENetPool: the allocator of the transport's queues. Every message passes
// through several queues (received, dispatched, acknowledged, sent), and a node
// a message takes from the system allocator at each step costs more than the
// rest of its handling; released nodes are kept on a shelf of the thread and
// handed out again. Nodes may move between threads' shelves freely: a host
// belongs to one thread at a time, and a shelf to its thread.
#pragma once

#include <cstddef>
#include <new>

template <size_t NodeSize>
class ENetNodePool
{
public:
    static void* Take()
    {
        Shelf& shelf = t_shelf;
        if (shelf.head == nullptr)
            return ::operator new(kSize);
        Node* node = shelf.head;
        shelf.head = node->next;
        --shelf.count;
        return node;
    }

    static void Give(void* memory) noexcept
    {
        Shelf& shelf = t_shelf;
        // A shelf keeps what a busy host reuses, not what a flood once took.
        if (shelf.closed || shelf.count >= kKept)
        {
            ::operator delete(memory);
            return;
        }
        if (!shelf.registered)
        {
            shelf.registered = true;
            t_closer.Arm();
        }
        Node* node = static_cast<Node*>(memory);
        node->next = shelf.head;
        shelf.head = node;
        ++shelf.count;
    }

private:
    struct Node
    {
        Node* next;
    };
    static constexpr size_t kSize = NodeSize < sizeof(Node) ? sizeof(Node) : NodeSize;
    static constexpr size_t kKept = 4096;

    // Plain data, so that it outlives the closer during the thread's end: a
    // node given back after that goes straight to the system allocator.
    struct Shelf
    {
        Node* head = nullptr;
        size_t count = 0;
        bool registered = false;
        bool closed = false;
    };

    // Returns the shelf's nodes to the system when the thread ends.
    struct Closer
    {
        void Arm() {}
        ~Closer()
        {
            Shelf& shelf = t_shelf;
            while (shelf.head != nullptr)
            {
                Node* node = shelf.head;
                shelf.head = node->next;
                ::operator delete(node);
            }
            shelf.count = 0;
            shelf.closed = true;
        }
    };

    static inline thread_local Shelf t_shelf;
    static inline thread_local Closer t_closer;
};

template <typename T>
struct ENetPoolAllocator
{
    static_assert(alignof(T) <= alignof(std::max_align_t), "pooled nodes take the default alignment");
    using value_type = T;

    ENetPoolAllocator() noexcept = default;
    template <typename U>
    ENetPoolAllocator(const ENetPoolAllocator<U>&) noexcept
    {
    }

    T* allocate(size_t count)
    {
        if (count != 1)
            return static_cast<T*>(::operator new(count * sizeof(T)));
        return static_cast<T*>(ENetNodePool<sizeof(T)>::Take());
    }

    void deallocate(T* memory, size_t count) noexcept
    {
        if (count != 1)
            ::operator delete(memory);
        else
            ENetNodePool<sizeof(T)>::Give(memory);
    }

    template <typename U>
    bool operator==(const ENetPoolAllocator<U>&) const noexcept
    {
        return true;
    }
};
