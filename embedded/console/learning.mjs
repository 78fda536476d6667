// Ticket learning workspace: credential and page data stay in module memory.
let credential='',ticket='',technician='',version=0,generation=0;
const $=id=>document.getElementById(id),val=id=>$(id).value;
const say=(id,v)=>{$(id).textContent=v;};
const fail=m=>{throw Error(m);};
const live=g=>g===generation||fail('Session cleared');
const empty=id=>{$(id).replaceChildren();return $(id);};
const spaced=v=>String(v).replaceAll('_',' ');
const path=end=>'/api/v1/tickets/'+encodeURIComponent(ticket)+end;
function clear(){
generation++;
credential=ticket=technician='';
for(const i of document.querySelectorAll('input'))i.value='';
$('workspace').hidden=true;
['skills','enrollments','candidates','comfort-tag'].forEach(empty);
['decision','triage','credits','routing','status'].forEach(id=>say(id,''));
}
async function api(url,body){
const g=generation,headers={Authorization:'Bearer '+credential};
if(body)Object.assign(headers,{'Content-Type':'application/json','Idempotency-Key':crypto.randomUUID()});
const r=await fetch(url,{method:body?'POST':'GET',cache:'no-store',headers,body:body&&JSON.stringify(body)});
live(g);
if(r.status==401||r.status==403)clear(),fail('Session unavailable or permission denied');
if(!r.ok)fail(r.status==409?'State changed or operation unavailable. Reload before trying again.'
:'Request could not be completed ('+r.status+').');
const json=await r.json();
live(g);
return json;
}
function text(parent,tag,v){
const e=parent.appendChild(document.createElement(tag));
e.textContent=v;
return e;
}
const button=(parent,label,request)=>{text(parent,'button',label).onclick=()=>act(request);};
async function load(){
const g=generation,q=technician?'?technician_id='+encodeURIComponent(technician):'';
const [a,w,r]=await Promise.all(['/learning'+q,'/workflow','/routing'].map(p=>api(path(p))));
if(g!==generation)return;
version=w.version;
$('workspace').hidden=false;
const ms=a.sla_remaining_ms,t=a.triage,skills=empty('skills'),tags=empty('comfort-tag');
say('decision',spaced(a.decision)+'. '+a.training_minutes+' minutes of learning + '+a.work_reserve_minutes
+' minutes reserved for ticket work. Remaining SLA: '+(ms===null?'not configured':Math.floor(ms/60000)+' minutes')
+'. This is a recommendation; contractual SLA policy is not connected.');
say('triage','Tags: '+(t.tags.join(', ')||'Needs human triage')+'. Severity: '+t.severity+'. AI: disabled.');
say('credits','Non-cash training credits: '+a.credits);
$('review-tags').value=t.tags.join(', ');
$('review-severity').value=t.severity;
for(const s of a.skills){
const row=text(skills,'tr'),m=s.module;
[s.label,s.required,s.comfort,s.demonstrated].forEach(v=>text(row,'td',v));
const cell=text(row,'td');
Object.assign(text(cell,'a',m.title+' · '+m.est_minutes+' min'),{href:m.url,target:'_blank',rel:'noopener noreferrer'});
if(s.gap===true)button(cell,'Enroll myself',{operation:'enroll',tag:s.tag});
text(tags,'option',s.label).value=s.tag;
}
const list=empty('enrollments');
if(a.enrollments_truncated===true)text(list,'p','Showing the newest 104 enrollments; older history is omitted.');
for(const e of a.enrollments){
const p=text(list,'p',e.tag+' — '+(e.passed===true?'assessed: passed':e.passed===false?'assessment: needs practice'
:e.completed_at?'completed; assessment pending':'enrolled')+'. ID: '+e.id+'. Origin ticket: '+e.ticket_id+'. ');
if(!e.completed_at&&e.ticket_id===ticket)button(p,'Mark my learning complete',{operation:'complete',enrollment_id:e.id});
}
say('routing',r.truncated===true?'Only the first 25 eligible staff are compared; this is not a complete ranking.'
:'Current skill-based recommendations. Capacity and calendar availability are not evaluated. Assignment stays human-controlled.');
const people=empty('candidates');
for(const c of r.candidates)text(people,'li',c.display_name+': '+spaced(c.decision)+' ('+c.training_minutes
+' min learning) · '+c.technician_id);
}
async function act(request){
const g=generation;
try{
await api(path('/workflow'),{expected_version:version,command:{action:'learning',request}});
if(g!==generation)return;
await load();
if(g===generation)say('status','Saved and refreshed.');
}catch(error){
say('status',error.message);
}
}
$('connect').onsubmit=async event=>{
event.preventDefault();
generation++;
credential=val('token');
ticket=val('ticket').trim();
technician=val('technician').trim();
$('token').value='';
try{
await load();
say('status','Loaded.');
}catch(error){
$('workspace').hidden=true;
say('status',error.message);
}
};
$('clear').onclick=clear;
addEventListener('pagehide',clear);
document.addEventListener('visibilitychange',()=>document.hidden&&clear());
const form=(id,build)=>{$(id).onsubmit=event=>{event.preventDefault();act(build());};};
form('comfort-form',()=>({operation:'comfort',tag:val('comfort-tag'),level:Number(val('comfort-level'))}));
form('release-form',()=>({operation:'release',reason:val('release-reason')}));
form('review-form',()=>({operation:'review',tags:val('review-tags').split(',').map(s=>s.trim()).filter(Boolean),
severity:val('review-severity'),reason:val('review-reason')}));
form('assessment-form',()=>({operation:'assess',enrollment_id:val('assessment-id').trim(),
passed:val('assessment-passed')=='true',evidence_ref:val('assessment-evidence').trim()}));
form('credit-form',()=>({operation:'credit_work',technician_id:val('credit-technician').trim()}));
