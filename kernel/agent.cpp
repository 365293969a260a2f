// Agent declarations and the helpers every agent's modules share.
#include "kernel/agent.h"

Agent* agent_declare(const agent_declaration& d, Thread** first) {
    // Cleared before anything can fail, so the caller never reads a stale thread after a null
    // return.
    if (first) *first = nullptr;
    if (Agent* known = agent_find(d.name)) {
        if (first && d.first_thread) *first = thread_find(d.name, d.first_thread);
        return known;
    }
    Agent* agent = agent_new(d.name);
    if (!agent) return nullptr;
    // Table pointers are copied, not their contents, so the declaration's tables must outlive the
    // agent.
    agent->priority = d.priority;
    agent->max_threads = d.max_threads;
    agent->context_size = d.context_size;
    agent->initialiser = d.initialiser;
    agent->first_event = d.first_event;
    agent->wait_test = d.wait_test;
    agent->next_state_table = d.dialog.next_state_table;
    agent->action_table = d.dialog.action_table;
    agent->vector_index_table = d.dialog.vector_index_table;
    agent->vector_table = d.dialog.vector_table;
    agent->module_table = d.dialog.module_table;
    agent->defaults_state = d.dialog.defaults_state;
    agent->event_count = d.dialog.event_count;
    agent->module_count = d.dialog.module_count;
    agent->state_count = d.dialog.state_count;
    bool ready = true;
    // Testing ready first ends the loop at the first method that cannot be made.
    for (std::size_t i = 0; ready && i < d.method_count; ++i)
        ready = method_new(agent, d.methods[i].name, d.methods[i].event, d.methods[i].priority) != nullptr;
    Thread* thread = nullptr;
    // The thread is made by agent name, after the fields and methods above are in place.
    if (ready && d.first_thread) ready = (thread = thread_new(d.name, d.first_thread)) != nullptr;
    // Registered last, so that no earlier failure leaves a handler behind for an agent that is
    // gone.
    if (ready && d.term_handler) ready = register_term_handler(d.term_handler) == 0;
    if (!ready) {
        // Saved because agent_free may set kernel_error itself, and the caller needs the code of
        // the step that failed.
        int16_t code = kernel_error;
        (void)agent_free(agent);
        kernel_error = code;
        return nullptr;
    }
    if (first) *first = thread;
    return agent;
}

QueueId queue_of(const char* agent, const char* thread) {
    Thread* t = thread_find(agent, thread);
    return t ? t->queue->id : NULL_QUEUE_ID;
}

int16_t take_next_event(Thread* thread) {
    EventQueue* queue = thread->queue;
    for (Event* event = event_next(queue, nullptr); event;) {
        int16_t number = event->event_number;
        // An event with a priority other than 0 skips the method lookup and keeps the number it
        // carries.
        if (event->priority == 0) {
            Method* method = method_of_event(queue->agent, event);
            if (!method) {
                // The successor is read while this event is still in the queue; after the refusal
                // it can no longer lead there.
                Event* after = event_next(queue, event);
                (void)event_refuse(queue, event);
                event = after;
                continue;
            }
            number = method->event_number;
        }
        // The agent takes the next one soon: its record and the start of its body are
        // fetched meanwhile (it was posted a while ago, by a thread that has run since).
        const list_node* following = as_node(event)->next;
        // The list is circular: the last event's next is the queue's own head, which is no event.
        if (following != &queue->events) {
            __builtin_prefetch(following);
            __builtin_prefetch(reinterpret_cast<const char*>(following) + 64);
        }
        Event* taken = event_take(queue, event);
        (void)event_free(thread->current_event);
        thread->current_event = taken;
        return number;
    }
    // Here current_event still holds the previous event, as it is replaced only when another is
    // taken.
    return EVENT_NONE;
}
