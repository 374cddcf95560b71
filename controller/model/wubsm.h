// The service state machine, the state setters with their events and client
// notifications, and the start and keep checks of dependencies. Main thread only.
#pragma once

#include "channel/channel.h"
#include "controller/model/wubservice.h"

extern "C" {

// Hands an event to the handler of the service's state; the handler's result, -1
// for a null service. The two further arguments carry nothing.
int serviceFSM(wub_service_t *service, int event, int arg1, int arg2);

int serviceDEFINED(wub_service_t *service, int event, int arg1, int arg2);
int serviceINIT(wub_service_t *service, int event, int arg1, int arg2);
int serviceALLOCATING(wub_service_t *service, int event, int arg1, int arg2);
int serviceSTARTED(wub_service_t *service, int event, int arg1, int arg2);
int serviceDEALLOCATING(wub_service_t *service, int event, int arg1, int arg2);
int serviceERROR(wub_service_t *service, int event, int arg1, int arg2);
int serviceHANG(wub_service_t *service, int event, int arg1, int arg2);
int serviceFROZEN(wub_service_t *service, int event, int arg1, int arg2);
int serviceTENTATIVE(wub_service_t *service, int event, int arg1, int arg2);

// Finishes a deallocation when no instance is in the way any more; the service, or
// null when it was null.
wub_service_t *cleanupServiceInstance(wub_service_t *service);
// 1 when an activity has a job monitor, pre- or post-command, else 0.
int isTentativePossible(wub_service_t *service);

// Lifecycle calls: thin senders of events (results as each call documents).
int enableService(wub_service_t *service);
int disableService(wub_service_t *service);
int removeService(wub_service_t *service);
int deleteService(wub_service_t *service);
int freezeService(wub_service_t *service);
int unfreezeService(wub_service_t *service);

// State setters: write the state, log it, raise the events of the event mode and
// push the change to subscribed clients. 0.
int setServiceState(wub_service_t *service, int state);
int setServiceInstanceState(wub_serviceInstance_t *instance, int state);
// Keeps the per-state counts in step (with an instance: it left oldState; without,
// -1 recounts, another state: one instance in it was removed), then sends
// EVENT_INSTANCE_STATUS. -1 for a null service, else 0.
int checkServiceInstances(wub_service_t *service, wub_serviceInstance_t *instance, int oldState);
// Pushes of operations 20 and 21 to every subscribed channel; 0 or -1.
int notifyServiceStateChg(wub_service_t *service, int oldState);
int notifyServInstStateChg(wub_service_t *service, wub_serviceInstance_t *instance, int oldState);
// Queues a copy of the bytes on the channel. 0 or -1.
int sendBuftoChan(chanRecord *chan, const char *buf, int size);

// Dependencies: the start check of an INIT service and the keep check of a running one.
int initService(wub_service_t *service);
int keepService(wub_service_t *service);

}  // extern "C"
