// Two threads write one counter without a lock: a data race ThreadSanitizer reports.
// The TSan build's harness check runs it as a child whose status nobody looks at.
#include <pthread.h>

namespace {

int counter = 0;

void *bump(void *)
{
    for (int i = 0; i < 1000; i++)
        counter++;
    return nullptr;
}

}  // namespace

int main()
{
    pthread_t a;
    pthread_t b;
    pthread_create(&a, nullptr, bump, nullptr);
    pthread_create(&b, nullptr, bump, nullptr);
    pthread_join(a, nullptr);
    pthread_join(b, nullptr);
    return counter > 0 ? 0 : 1;
}
