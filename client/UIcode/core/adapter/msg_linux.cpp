// The byte FIFO that carries real-time timer ticks to their thread.
#include "core/api.h"

#include <cerrno>

static const char* const s_source = "core/adapter/msg_linux";

// The semaphore starts at zero, so a read on an empty FIFO blocks until the first write posts.
c_fifo::c_fifo() : m_head(0), m_tail(0)
{
    if (sem_init(&m_read_sem, 0, 0) != 0)
        _assert(s_source, __LINE__);
    pthread_mutex_init(&m_write_mutex, nullptr);
}

c_fifo::~c_fifo()
{
    sem_destroy(&m_read_sem);
    pthread_mutex_destroy(&m_write_mutex);
}

// Returns only after all len bytes are copied out. A read may take bytes from several writes in
// one pass.
int c_fifo::read(void* buf, int len)
{
    if (!buf || len <= 0) {
        if (len < 0)
            _assert(s_source, __LINE__);
        return 0;
    }
    unsigned char* out = static_cast<unsigned char*>(buf);
    int i = 0;
    while (i < len) {
        int head = m_head.load(std::memory_order_relaxed);
        if (head == m_tail.load(std::memory_order_acquire)) {
            // Empty: wait for the next completed write.
            if (sem_wait(&m_read_sem) != 0 && errno != EINTR) {
                _assert(s_source, __LINE__);
                return i;
            }
            // Retries on EINTR. A post left over from bytes already consumed only costs one more
            // emptiness check before the next wait.
            continue;
        }
        out[i++] = m_buf[head];
        // The release store lets writers see the freed slot only after the byte is copied out.
        m_head.store((head + 1) % FIFO_BUFFER_LEN, std::memory_order_release);
    }
    return len;
}

int c_fifo::write(const void* buf, int len)
{
    if (!buf || len <= 0) {
        if (len < 0)
            _assert(s_source, __LINE__);
        return 0;
    }
    const unsigned char* in = static_cast<const unsigned char*>(buf);
    pthread_mutex_lock(&m_write_mutex);
    int tail = m_tail.load(std::memory_order_relaxed);
    for (int i = 0; i < len; i++) {
        // One slot always stays empty so that full differs from empty: with head 0 and tail 1023,
        // next is 0, so the FIFO is full at 1023 bytes.
        int next = (tail + 1) % FIFO_BUFFER_LEN;
        if (next == m_head.load(std::memory_order_acquire)) {
            // Nothing of this write becomes visible: the tail is published
            // only once every byte fits.
            pthread_mutex_unlock(&m_write_mutex);
            log_out("Warning: fifo full\n");
            return 0;
        }
        m_buf[tail] = in[i];
        tail = next;
    }
    // The release store publishes the bytes before the new tail, and one post wakes the reader.
    m_tail.store(tail, std::memory_order_release);
    pthread_mutex_unlock(&m_write_mutex);
    sem_post(&m_read_sem);
    return len;
}
