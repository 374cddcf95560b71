// XML namespace URIs of the service definitions. A setting of this build, kept in
// this one place: the definition reader recognises the schemas by them and the
// error texts that name a schema quote them.
#pragma once

// The resource type a ResourceSpecification must carry (its ResourceType).
#define KIV_NS_COMPUTE_ELEMENT "urn:kiv:schema:compute-element"

// The service-controller and base schemas the definition writer declares as the
// prefixes sc and kiv.
#define KIV_NS_SC "urn:kiv:schema:sc"
#define KIV_NS_BASE "urn:kiv:schema:base"
